// Command-line handling shared by every program: --help, --version, options with or without a
// value, positional arguments, and the refusal of anything else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {

struct CliOption {
  std::string name;       // "--dir"
  std::string valueName;  // "DIR"; empty for an option without a value
  std::string help;
};

struct CliTable {
  std::string program;      // "orvel-sim"
  std::string arguments;    // positional part of the synopsis, e.g. "[SECONDS]"
  std::string description;  // what the program does, one or more lines
  std::vector<CliOption> options;
  size_t minPositionals = 0;
  size_t maxPositionals = 0;
  std::string notes;  // printed after the options (files, environment, exit codes)
};

// Usage: CliArgs args(table); if (auto code = args.Parse(argc, argv)) return *code;
class CliArgs {
 public:
  explicit CliArgs(CliTable table);

  // Reads the arguments. Returns an exit code when the program must end at once: 0 after
  // --help (usage on stdout) or --version, 2 after a refused argument (message and usage on
  // stderr); nullopt when the program goes on.
  std::optional<int> Parse(int argc, char** argv);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = {}) const;
  const std::vector<std::string>& Positionals() const { return positionals_; }

  // For checks the program makes itself: prints "<program>: <message>" and the usage on stderr
  // and returns 2.
  int Refuse(const std::string& message) const;
  std::string Usage() const;

 private:
  CliTable table_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positionals_;
};

// Version text of this build of the project.
const char* ProjectVersion();

}  // namespace orvel::platform
