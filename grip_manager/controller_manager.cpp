// Exported pieces of the library: ZC::Result, the interface's destructor and the factory.
#include "grip_manager/controller_manager.h"

#include "grip_manager/client_manager.h"
#include "grip_manager/tamo_controller_client.h"

namespace ZC {

Result::Result() = default;
Result::Result(const Result& other) : text_(other.text_) {}
// A moved-from string has unspecified contents, so clear() is what guarantees the caller's string
// ends up empty.
Result::Result(std::string& text) : text_(std::move(text)) { text.clear(); }
Result& Result::operator=(Result& other) {
  // Without this test, assigning a result to itself would end in clear() and lose the text.
  if (this != &other) {
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}
Result::~Result() = default;
const char* Result::GetData() const { return text_.c_str(); }
uint64_t Result::GetSize() const { return text_.size(); }
bool Result::IsEmpty() const { return text_.empty(); }

ControllerManager::~ControllerManager() = default;

}  // namespace ZC

extern "C" ZC::ControllerManager* zc_get_controler_manager(const char* name) {
  try {
    // No exception may cross the C interface, so a failure while creating the client looks to the
    // host like a full table: null.
    return tamo::ClientManager::Instance().CreateClient(name);
  } catch (...) {
    return nullptr;
  }
}
