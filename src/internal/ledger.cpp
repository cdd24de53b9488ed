#include "internal/ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/path.h"

namespace tolv::internal {

using platform::Result;

namespace {

constexpr std::chrono::milliseconds kGather{5};
// The most buckets the writer keeps for the next batch: a round's worth of a steady burst.
constexpr std::size_t kKeptBuckets = 4096;

// Only the times differ: what an attribute change can do to a file without writing it.
bool onlyTimesDiffer(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.ino == b.ino && a.size == b.size;
}

std::string_view nameOf(const platform::DirEntry& e) {
  return e.name;
}
std::string_view nameOf(std::string_view name) {
  return name;
}

}  // namespace

Ledger::Ledger(std::unique_ptr<StateStore> store, std::vector<std::string> dirs,
               std::shared_ptr<const platform::dir::Registry> held, platform::Logger& log,
               std::chrono::milliseconds syncEvery, platform::Clock& clock)
    : store_(std::move(store)),
      dirs_(std::move(dirs)),
      held_(std::move(held)),
      log_(log),
      syncEvery_(syncEvery),
      clock_(clock),
      recorded_(dirs_.size(), 0) {
  if (auto last = store_->LastDelivery(); last && *last) lastDelivery_ = **last;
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
  const auto i = platform::path::DirAmong(path, dirs_);
  return i ? &dirs_[*i] : nullptr;
}

std::optional<platform::FileIdentity> Ledger::identify(const std::string& path) const {
  const auto st = held_->StatFile(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return platform::IdentityOf(*st);
}

template <typename Path>
void Ledger::queue(Path&& path, Pending change) {
  // Only the first change of a batch wakes the writer: the rest cost no system call.
  const bool first = pending_.empty();
  pending_.insert_or_assign(std::forward<Path>(path), change);
  if (first) wake_.notify_one();
}

void Ledger::Owe(const std::string& path, bool beginsPeriod) {
  if (!dirOf(path)) return;
  std::lock_guard lock(mu_);
  auto [it, added] = owed_.try_emplace(path);
  if (added) {
    if (!dropped_.empty()) dropped_.erase(path);  // a new file in the place of one found gone
    it->second.ticket = ++nextTicket_;
    queue(path, {StoreChange::Kind::Owed, {}});
  } else if (it->second.holder != Holder::Timer) {
    // A newer version than the one being sent, or one whose task gave up: a task that is still
    // running no longer finishes the file, and the new timer's task will.
    it->second = {++nextTicket_, Holder::Timer, false, false, std::nullopt, it->second.since};
  } else if (beginsPeriod) {
    // The run of the timer that ended the last period has begun and its task not yet: the write
    // must not become that task's.
    it->second.ticket = ++nextTicket_;
    it->second.beganAfterRun = true;
  }
}

void Ledger::Forget(const std::string& path) {
  if (!dirOf(path)) return;
  std::lock_guard lock(mu_);
  owed_.erase(path);
  queue(path, {StoreChange::Kind::Forget, {}});
}

void Ledger::Touched(const std::string& path) {
  if (!dirOf(path)) return;
  const auto now = identify(path);
  if (!now) return;
  std::lock_guard lock(mu_);
  if (auto it = owed_.find(path); it != owed_.end()) {
    // Still to be sent: a version not yet taken is looked at when an attempt opens it.
    OwedFile& f = it->second;
    if (f.holder == Holder::Task && f.id && onlyTimesDiffer(*f.id, *now)) f.id = now;
    return;
  }
  auto p = pending_.find(path);
  if (p == pending_.end()) {
    // The store decides: only a finished record of the same inode and size takes the new times.
    queue(path, {StoreChange::Kind::Touched, *now});
    return;
  }
  // A finished record not yet written is this file's; an earlier touch is replaced by this one. A
  // pending forget means the file went away, and the entry now there came with its own create.
  const auto kind = p->second.kind;
  if ((kind == StoreChange::Kind::Finished && onlyTimesDiffer(p->second.id, *now)) ||
      kind == StoreChange::Kind::Touched)
    p->second.id = *now;
}

std::uint64_t Ledger::Begin(const std::string& path) {
  // The common case, a file owed since its events, costs no look at the file: the task's attempts
  // tell which version they send.
  const auto take = [&](OwedFile& f) {
    // The run that ended the last period, a write having begun the next since: a ticket of its own,
    // already out of date, and the entry stays with the timer restarted for that write.
    if (std::exchange(f.beganAfterRun, false)) return ++nextTicket_;
    // A second handler call for a version already taken: it gets a ticket of its own, and whichever
    // task settles last finishes the file.
    if (f.holder != Holder::Timer) f.ticket = ++nextTicket_;
    f.holder = Holder::Task;
    f.taken = false;
    f.id.reset();
    return f.ticket;
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = owed_.find(path); it != owed_.end()) return take(it->second);
    // The timer of a file that a comparison found gone: its task ends without an attempt.
    if (auto d = dropped_.find(path); d != dropped_.end()) return d->second;
  }
  // A second handler call for a version already settled (the debouncer may call twice), or a file
  // whose removal was seen: its task sends whatever is there, and only a file that is still there is
  // owed again.
  const bool there = identify(path).has_value();
  std::lock_guard lock(mu_);
  auto [it, added] = owed_.try_emplace(path);
  if (added) {
    if (!there) {
      owed_.erase(it);
      return ++nextTicket_;
    }
    if (dirOf(path)) queue(path, {StoreChange::Kind::Owed, {}});
    it->second.ticket = ++nextTicket_;
  }
  return take(it->second);
}

TaskStanding Ledger::Took(const std::string& path, std::uint64_t ticket,
                          const std::optional<platform::FileIdentity>& id) {
  std::lock_guard lock(mu_);
  auto it = owed_.find(path);
  if (it == owed_.end()) {
    const auto d = dropped_.find(path);
    return d != dropped_.end() && d->second == ticket ? TaskStanding::Dropped : TaskStanding::Current;
  }
  if (it->second.ticket != ticket || it->second.holder != Holder::Task) return TaskStanding::Superseded;
  it->second.taken = true;
  it->second.id = id;
  return TaskStanding::Current;
}

void Ledger::End(const std::string& path, std::uint64_t ticket, UploadOutcome outcome) {
  std::unique_lock lock(mu_);
  if (outcome == UploadOutcome::Delivered) {
    lastDelivery_ =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!deliveryUnwritten_ && pending_.empty()) wake_.notify_one();
    deliveryUnwritten_ = true;
  }
  if (!dropped_.empty()) {
    if (auto d = dropped_.find(path); d != dropped_.end() && d->second == ticket) dropped_.erase(d);
  }
  auto it = owed_.find(path);
  if (it == owed_.end() || it->second.ticket != ticket) return;
  if (!Settled(outcome)) {
    it->second.holder = Holder::Nobody;
    it->second.taken = false;
    it->second.id.reset();
    return;
  }
  // The version the task took is the one recorded: if the file changed after that, the next
  // comparison sees a difference and sends it again rather than missing it. A task that settled
  // without any attempt getting to the file (kept in place) records it as it is now.
  std::optional<platform::FileIdentity> id = it->second.id;
  if (!it->second.taken) {
    lock.unlock();
    id = identify(path);
    lock.lock();
    it = owed_.find(path);
    if (it == owed_.end() || it->second.ticket != ticket) return;
  }
  // The entry's own text becomes the change's key: no copy of the path.
  auto settled = owed_.extract(it);
  if (!dirOf(path)) return;
  queue(std::move(settled.key()),
        id ? Pending{StoreChange::Kind::Finished, *id} : Pending{StoreChange::Kind::Forget, {}});
}

std::size_t Ledger::Owed() {
  std::lock_guard lock(mu_);
  return owed_.size();
}

Ledger::Owing Ledger::Summary() {
  std::lock_guard lock(mu_);
  Owing owing{owed_.size(), std::nullopt};
  for (const auto& [path, f] : owed_)
    if (!owing.oldestSince || f.since < *owing.oldestSince) owing.oldestSince = f.since;
  return owing;
}

std::int64_t Ledger::LastDelivery() {
  std::lock_guard lock(mu_);
  return lastDelivery_;
}

void Ledger::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    posted_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

bool Ledger::StoreBack() {
  return storeBack_.exchange(false);
}

bool Ledger::writePending() {
  std::optional<std::int64_t> lastDelivery;
  {
    // The emptied table of the last round goes back in place of the batch: its buckets are kept,
    // so a burst does not grow a new table from nothing every round.
    std::lock_guard lock(mu_);
    writing_.swap(pending_);
    if (std::exchange(deliveryUnwritten_, false)) lastDelivery = lastDelivery_;
  }
  // A directory not yet compared keeps its changes back: written now, they would make the store
  // know it, and its files there before would be taken as new at the next start.
  for (auto it = writing_.begin(); it != writing_.end();) {
    if (recorded_[static_cast<std::size_t>(dirOf(it->first) - dirs_.data())]) {
      ++it;
      continue;
    }
    auto [kept, added] = unrecorded_.try_emplace(it->first, it->second);
    if (!added) kept->second = laidOver(kept->second, it->second);
    it = writing_.erase(it);
  }
  if (writing_.empty() && !lastDelivery) return false;
  std::vector<StoreChange> changes;
  changes.reserve(writing_.size());
  for (const auto& [path, p] : writing_)
    changes.push_back({p.kind, *dirOf(path), platform::path::Base(path), p.id});
  const auto err = store_->Apply(changes, lastDelivery);
  if (err) {
    if (!failing_) log_.Error("Failed to write the state store; retrying", {{"error", err->message()}});
    failing_ = true;
    // Put the batch back behind anything newer, to try again at the next round.
    std::lock_guard lock(mu_);
    for (auto& [path, p] : writing_) pending_.try_emplace(path, p);
    if (lastDelivery) deliveryUnwritten_ = true;
  } else {
    failing_ = false;
  }
  writing_.clear();
  // A table grown by an exceptional batch (a rescan of a full directory) is not kept for good.
  if (writing_.bucket_count() > kKeptBuckets) writing_ = {};
  return !err;
}

void Ledger::run() {
  using Clock = platform::Clock;
  bool unsynced = false;
  Clock::TimePoint syncDue{};
  // While the store lives in memory, whether it can be written again is tried once per sync period.
  bool inMemory = store_->InMemory();
  Clock::TimePoint retryDue{};
  for (;;) {
    bool stop;
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] {
        return stopping_ || !posted_.empty() || ((!pending_.empty() || deliveryUnwritten_) && !failing_);
      };
      // With nothing unsynced, failed or kept in memory the writer sleeps until there is work.
      const Clock::TimePoint until = unsynced               ? syncDue
                                     : failing_ || inMemory ? clock_.Now() + syncEvery_
                                                            : Clock::kNever;
      while (!ready() && clock_.Now() < until) clock_.WaitUntil(wake_, lock, until);
      stop = stopping_;
      if (!posted_.empty()) {
        std::vector<std::function<void()>> posted;
        posted.swap(posted_);
        lock.unlock();
        for (auto& fn : posted) fn();
        lock.lock();
      }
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
    if (inMemory && (stop || clock_.Now() >= retryDue)) {
      if (store_->Recover()) {
        inMemory = false;
        storeBack_ = true;
      } else {
        retryDue = clock_.Now() + syncEvery_;
      }
    }
    if (unsynced && (stop || clock_.Now() >= syncDue)) {
      if (auto err = store_->Sync(); err && !failing_)
        log_.Error("Failed to write the state store; retrying", {{"error", err->message()}});
      unsynced = false;
    }
    if (stop) return;
  }
}

Result<Ledger::Scan> Ledger::Reconcile(const std::string& dir, std::vector<platform::DirEntry> listing,
                                       std::optional<DirPlace> place) {
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  // The store must show everything handed to the writer so far before it is compared.
  std::lock_guard write(writeMu_);
  writePending();
  auto loaded = store_->Load(dir);
  if (!loaded) return std::unexpected(loaded.error());

  {
    // The changes kept back go under whatever came since, for the comparison and the store.
    std::lock_guard lock(mu_);
    for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
      if (*dirOf(it->first) != dir) {
        ++it;
        continue;
      }
      auto [p, added] = pending_.try_emplace(it->first, it->second);
      if (!added) p->second = laidOver(it->second, p->second);
      it = unrecorded_.erase(it);
    }
  }
  Scan scan;
  if (!loaded->has_value()) {
    scan.firstSight = true;
    if (auto err = store_->RecordNew(dir, listing)) return std::unexpected(*err);
    if (place) (void)store_->SetPlace(dir, *place);  // unrecorded, it is taken for the same next time
    recorded(dir);
    writePending();
    store_->Sync();
    return scan;
  }
  recorded(dir);
  bool samePlace = true;
  if (place) {
    auto same = store_->AtSamePlace(dir, *place);
    if (!same) return std::unexpected(same.error());
    samePlace = *same;
  }
  DirSnapshot& stored = **loaded;
  {
    // Changes made since the store was brought up to date (a task that settled meanwhile) wait in
    // pending_ and no writer can take them while writeMu_ is held: the snapshot with them laid over
    // it is the truth. The comparison's own changes go the same way, so none can overtake another.
    std::lock_guard lock(mu_);
    const auto owe = [&](const std::string& path) {
      OwedFile& f = owed_[path];
      f = {++nextTicket_, Holder::Timer, false, false, std::nullopt, f.since};
      scan.owed.push_back(path);
    };
    const auto current = [&](const std::string& path, const std::string& name) -> std::optional<StoredFile> {
      std::optional<StoredFile> inStore;
      if (auto it = stored.find(name); it != stored.end()) inStore = it->second;
      if (auto p = pending_.find(path); p != pending_.end()) {
        switch (p->second.kind) {
          case StoreChange::Kind::Finished: return StoredFile{p->second.id, false};
          case StoreChange::Kind::Forget: return std::nullopt;
          case StoreChange::Kind::Owed: return StoredFile{std::nullopt, true};
          case StoreChange::Kind::Touched:
            if (inStore && !inStore->owed && inStore->id && onlyTimesDiffer(*inStore->id, p->second.id))
              inStore->id = p->second.id;
            return inStore;
        }
      }
      return inStore;
    };
    for (const auto& f : listing) {
      std::string path = dir + "/" + f.name;
      auto known = owed_.find(path);
      if (known != owed_.end()) {
        // Already owed: a timer or a task has it, unless the task took an older version or gave up.
        const OwedFile& o = known->second;
        if (o.holder == Holder::Nobody || (o.holder == Holder::Task && o.taken && o.id != f.id)) owe(path);
      } else {
        const auto state = current(path, f.name);
        if (!state || state->owed || state->id != f.id) {
          owe(path);
          if (!state || !state->owed) queue(path, {StoreChange::Kind::Owed, {}});
        }
      }
      stored.erase(f.name);
    }
    // Owed files that are gone now, their removal unseen (the directory was away, the events were
    // lost): nothing is left to send, whoever holds them. A timer's or a task's holder learns it when
    // it next asks, and ends without an attempt.
    const auto listed = [&](std::string_view name) {
      return std::binary_search(listing.begin(), listing.end(), name,
                                [](const auto& a, const auto& b) { return nameOf(a) < nameOf(b); });
    };
    for (auto it = owed_.begin(); it != owed_.end();) {
      if (platform::path::Dir(it->first) == dir && !listed(platform::path::Base(it->first))) {
        if (it->second.holder != Holder::Nobody) dropped_.insert_or_assign(it->first, it->second.ticket);
        scan.vanished.push_back(it->first);
        queue(it->first, {StoreChange::Kind::Forget, {}});
        it = owed_.erase(it);
      } else {
        ++it;
      }
    }
    // What is left was recorded but is no longer there.
    for (const auto& [name, s] : stored) {
      std::string path = dir + "/" + name;
      if (owed_.contains(path)) continue;
      const auto state = current(path, name);
      if (!state) continue;                      // already being forgotten
      if (!state->owed && !samePlace) continue;  // a file of the directory remembered, not of this one
      if (state->owed) scan.vanished.push_back(path);
      queue(path, {StoreChange::Kind::Forget, {}});
    }
  }
  std::sort(scan.vanished.begin(), scan.vanished.end());
  if (place && !samePlace) (void)store_->SetPlace(dir, *place);
  writePending();
  store_->Sync();
  return scan;
}

void Ledger::recorded(const std::string& dir) {
  if (auto it = std::find(dirs_.begin(), dirs_.end(), dir); it != dirs_.end())
    recorded_[static_cast<std::size_t>(it - dirs_.begin())] = 1;
}

// What the store holds once both changes are applied, as one change. A touch gives new times only
// to a finished record of the same inode and size and leaves any other record as it is.
Ledger::Pending Ledger::laidOver(const Pending& older, const Pending& newer) {
  if (newer.kind != StoreChange::Kind::Touched || older.kind == StoreChange::Kind::Touched) return newer;
  Pending both = older;
  if (older.kind == StoreChange::Kind::Finished && onlyTimesDiffer(older.id, newer.id)) both.id = newer.id;
  return both;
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
