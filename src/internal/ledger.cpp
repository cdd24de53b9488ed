#include "internal/ledger.h"

#include <algorithm>

#include "platform/path.h"

namespace tolv::internal {

using platform::Result;

namespace {
constexpr std::chrono::milliseconds kGather{5};
}  // namespace

Ledger::Ledger(std::unique_ptr<StateStore> store, std::vector<std::string> dirs, platform::Logger& log,
               std::chrono::milliseconds syncEvery, platform::Clock& clock)
    : store_(std::move(store)), dirs_(std::move(dirs)), log_(log), syncEvery_(syncEvery), clock_(clock) {
  writer_ = std::thread([this] { run(); });
}

Ledger::~Ledger() {
  Close();
}

void Ledger::Close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

const std::string* Ledger::dirOf(const std::string& path) const {
  const std::string dir = platform::path::Dir(path);
  for (const auto& d : dirs_)
    if (d == dir) return &d;
  return nullptr;
}

void Ledger::queue(const std::string& path, Pending change) {
  // Only the first change of a batch wakes the writer: the rest cost no system call.
  const bool first = pending_.empty();
  pending_[path] = change;
  if (first) wake_.notify_one();
}

void Ledger::Owe(const std::string& path) {
  if (!dirOf(path)) return;
  std::lock_guard lock(mu_);
  auto [it, added] = owed_.try_emplace(path);
  if (added) {
    it->second.ticket = ++nextTicket_;
    queue(path, {StoreChange::Kind::Owed, {}});
  } else if (it->second.begun) {
    // A newer version than the one being sent: the running task no longer finishes the file.
    it->second = {++nextTicket_, false, std::nullopt};
  }
}

void Ledger::Forget(const std::string& path) {
  if (!dirOf(path)) return;
  std::lock_guard lock(mu_);
  if (owed_.contains(path)) return;
  queue(path, {StoreChange::Kind::Forget, {}});
}

std::uint64_t Ledger::Begin(const std::string& path) {
  const auto id = platform::RegularFileIdentity(path);
  std::lock_guard lock(mu_);
  auto [it, added] = owed_.try_emplace(path);
  if (added || it->second.begun) {
    // A second handler call for a version already taken (the debouncer may call twice): it gets a
    // ticket of its own, and whichever task settles last finishes the file.
    if (added && dirOf(path)) {
      queue(path, {StoreChange::Kind::Owed, {}});
    }
    it->second.ticket = ++nextTicket_;
  }
  it->second.begun = true;
  it->second.id = id;
  return it->second.ticket;
}

void Ledger::End(const std::string& path, std::uint64_t ticket, UploadOutcome outcome) {
  if (!Settled(outcome)) return;
  std::lock_guard lock(mu_);
  auto it = owed_.find(path);
  if (it == owed_.end() || it->second.ticket != ticket) return;
  const auto id = it->second.id;
  owed_.erase(it);
  if (!dirOf(path)) return;
  // The version taken when the task began is the one recorded: if the file changed after that, the
  // next comparison sees a difference and sends it again rather than missing it.
  queue(path, id ? Pending{StoreChange::Kind::Finished, *id} : Pending{StoreChange::Kind::Forget, {}});
}

std::size_t Ledger::Owed() {
  std::lock_guard lock(mu_);
  return owed_.size();
}

bool Ledger::writePending() {
  std::unordered_map<std::string, Pending> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  if (batch.empty()) return false;
  std::vector<StoreChange> changes;
  changes.reserve(batch.size());
  for (const auto& [path, p] : batch) {
    const std::string* dir = dirOf(path);
    changes.push_back({p.kind, *dir, std::string(platform::path::Base(path)), p.id});
  }
  if (auto err = store_->Apply(changes)) {
    if (!failing_) log_.Error("Failed to write the state store; retrying", {{"error", err->message()}});
    failing_ = true;
    // Put the batch back behind anything newer, to try again at the next round.
    std::lock_guard lock(mu_);
    for (auto& [path, p] : batch) pending_.try_emplace(path, p);
    return false;
  }
  failing_ = false;
  return true;
}

void Ledger::run() {
  using Clock = platform::Clock;
  bool unsynced = false;
  Clock::TimePoint syncDue{};
  for (;;) {
    bool stop;
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return stopping_ || (!pending_.empty() && !failing_); };
      // With nothing unsynced and nothing failed the writer sleeps until there is work.
      const Clock::TimePoint until = unsynced   ? syncDue
                                     : failing_ ? clock_.Now() + syncEvery_
                                                : Clock::kNever;
      while (!ready() && clock_.Now() < until) clock_.WaitUntil(wake_, lock, until);
      stop = stopping_;
      // Let a burst gather into one transaction instead of one per file. Short, because whatever
      // is not yet written when the process is killed is sent again.
      if (!stop && !pending_.empty()) {
        const Clock::TimePoint gathered = clock_.Now() + kGather;
        while (!stopping_ && clock_.Now() < gathered) clock_.WaitUntil(wake_, lock, gathered);
      }
    }
    std::lock_guard write(writeMu_);
    if (writePending() && !unsynced) {
      unsynced = true;
      syncDue = clock_.Now() + syncEvery_;
    }
    if (unsynced && (stop || clock_.Now() >= syncDue)) {
      if (auto err = store_->Sync(); err && !failing_)
        log_.Error("Failed to write the state store; retrying", {{"error", err->message()}});
      unsynced = false;
    }
    if (stop) return;
  }
}

Result<Ledger::Scan> Ledger::Reconcile(const std::string& dir, std::vector<platform::DirEntry> listing) {
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  // The store must show everything handed to the writer so far before it is compared.
  std::lock_guard write(writeMu_);
  writePending();
  auto loaded = store_->Load(dir);
  if (!loaded) return std::unexpected(loaded.error());

  Scan scan;
  if (!loaded->has_value()) {
    scan.firstSight = true;
    if (auto err = store_->RecordNew(dir, listing)) return std::unexpected(*err);
    store_->Sync();
    return scan;
  }
  DirSnapshot& stored = **loaded;
  {
    // Changes made since the store was brought up to date (a task that settled meanwhile) wait in
    // pending_ and no writer can take them while writeMu_ is held: the snapshot with them laid over
    // it is the truth. The comparison's own changes go the same way, so none can overtake another.
    std::lock_guard lock(mu_);
    const auto owe = [&](const std::string& path) {
      owed_[path] = {++nextTicket_, false, std::nullopt};
      scan.owed.push_back(path);
    };
    const auto current = [&](const std::string& path, const std::string& name) -> std::optional<StoredFile> {
      if (auto p = pending_.find(path); p != pending_.end()) {
        if (p->second.kind == StoreChange::Kind::Finished) return StoredFile{p->second.id, false};
        if (p->second.kind == StoreChange::Kind::Forget) return std::nullopt;
        return StoredFile{std::nullopt, true};
      }
      if (auto it = stored.find(name); it != stored.end()) return it->second;
      return std::nullopt;
    };
    for (const auto& f : listing) {
      std::string path = dir + "/" + f.name;
      auto known = owed_.find(path);
      if (known != owed_.end()) {
        // Already owed: a timer or a task has it, unless the task took an older version.
        if (known->second.begun && known->second.id != f.id) owe(path);
      } else {
        const auto state = current(path, f.name);
        if (!state || state->owed || state->id != f.id) {
          owe(path);
          if (!state || !state->owed) queue(path, {StoreChange::Kind::Owed, {}});
        }
      }
      stored.erase(f.name);
    }
    // What is left was recorded but is no longer there.
    for (const auto& [name, s] : stored) {
      std::string path = dir + "/" + name;
      if (owed_.contains(path)) continue;
      const auto state = current(path, name);
      if (!state) continue;  // already being forgotten
      if (state->owed) scan.vanished.push_back(path);
      queue(path, {StoreChange::Kind::Forget, {}});
    }
  }
  std::sort(scan.vanished.begin(), scan.vanished.end());
  writePending();
  store_->Sync();
  return scan;
}

std::vector<std::string> Ledger::ForgetUnwatched() {
  std::lock_guard write(writeMu_);
  auto owed = store_->ForgetOtherDirs(dirs_);
  if (!owed) {
    log_.Error("Failed to write the state store; retrying", {{"error", owed.error().message()}});
    return {};
  }
  return std::move(*owed);
}

}  // namespace tolv::internal
