#include "platform/cli.h"

#include <algorithm>
#include <ostream>

namespace tolv::platform::cli {

void Command::AddStringFlag(std::string name, std::string defaultValue, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defaultValue = defaultValue;
  f.value = std::move(defaultValue);
  flags_.push_back(std::move(f));
}

void Command::AddBoolFlag(std::string name, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.takesValue = false;
  f.value = "false";
  flags_.push_back(std::move(f));
}

std::string Command::FlagValue(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return f.value;
  return {};
}

bool Command::FlagChanged(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return f.changed;
  return false;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return use;
  return parent_->CommandPath() + " " + use;
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& err) {
  // Minimal dispatch: the first word selects a subcommand whose action runs with the rest.
  if (args.empty()) return 0;
  for (auto& child : root.children()) {
    if (child->use == args[0] && child->action) {
      child->action(*child, std::vector<std::string>(args.begin() + 1, args.end()));
      return 0;
    }
  }
  err << "Error: unknown command \"" << args[0] << "\" for \"" << root.CommandPath() << "\"\n";
  return 1;
}

}  // namespace tolv::platform::cli
