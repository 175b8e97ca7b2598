// Command-line handling shared by every program.
#include "platform/cli_args.h"

#include <cstdio>
#include <cstring>

#ifndef ORVEL_VERSION
// Turns argv into a map of option values and a list of positionals, guided by the program's
// CliTable. Parse walks the arguments from left to right and returns at the first one that settles
// the outcome, so the ones after it are not looked at. The usage text is built from the same table
// and serves both --help and refusals. The accessors read what the last Parse stored.
#define ORVEL_VERSION "0.0.0"
#endif

namespace orvel::platform {

const char* ProjectVersion() { return ORVEL_VERSION; }

CliArgs::CliArgs(CliTable table) : table_(std::move(table)) {}

std::string CliArgs::Usage() const {
  std::string text = "usage: " + table_.program + " [OPTIONS]";
  if (!table_.arguments.empty()) text += " " + table_.arguments;
  text += "\n";
  if (!table_.description.empty()) text += "\n" + table_.description + "\n";
  text += "\noptions:\n";
  std::vector<CliOption> all = table_.options;
  all.push_back({"--help", "", "show this text and exit"});
  all.push_back({"--version", "", "show the version and exit"});
  for (const CliOption& o : all) {
    std::string left = "  " + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
    // Help text starts at column 24. "  --dir DIR" has 11 characters and gets 13 spaces; a left
    // part of 24 or more characters keeps its own line and the help goes below it.
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    std::string help;
    for (char c : o.help) help += c == '\n' ? "\n" + std::string(24, ' ') : std::string(1, c);
    text += left + help + "\n";
  }
  if (!table_.notes.empty()) text += "\n" + table_.notes + "\n";
  return text;
}

int CliArgs::Refuse(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n%s", table_.program.c_str(), message.c_str(), Usage().c_str());
  std::fflush(stderr);
  return 2;
}

std::string CliArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::optional<int> CliArgs::Parse(int argc, char** argv) {
  values_.clear();
  positionals_.clear();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as a positional, and so does whatever follows "--". A negative number such
    // as "-5" needs that "--" before it to be a positional, or it is looked up as an option.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      const std::string usage = Usage();
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s (orvel) %s\n", table_.program.c_str(), ProjectVersion());
      std::fflush(stdout);
      return 0;
    }
    // --name=value or --name value
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so "--dir=a=b" gives the name "--dir" and the value "a=b".
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    const CliOption* option = nullptr;
    for (const CliOption& o : table_.options)
      if (o.name == name) option = &o;
    if (!option) return Refuse("unknown option " + arg);
    if (option->valueName.empty()) {
      if (inlineValue) return Refuse("option " + name + " takes no value");
      values_[name] = "";
      continue;
    }
    if (inlineValue) {
      values_[name] = *inlineValue;
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even when it starts with a dash; the increment
      // keeps the loop from reading it again.
      values_[name] = argv[++i];
    } else {
      return Refuse("option " + name + " needs a value (" + option->valueName + ")");
    }
  }
  if (positionals_.size() < table_.minPositionals)
    return Refuse(table_.arguments.empty() ? "missing argument" : "missing " + table_.arguments);
  if (positionals_.size() > table_.maxPositionals)
    return Refuse("unexpected argument " + positionals_[table_.maxPositionals]);
  return std::nullopt;
}

}  // namespace orvel::platform
