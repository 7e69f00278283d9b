#include "bm-mongo-metrics/size/size.h"

#include <deque>
#include <map>

#include "checkin/checkin.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics::size {

namespace {

using core::polytick::SendOrLeave;

// The timers of one task's listings: judged by the moving average of their
// run times against time-size-abort.
std::unique_ptr<action::EWMAContext> ListingTimers(const Settings& settings, std::string what) {
  auto timers = action::NewDefaultEWMAContext(*settings.clock);
  timers->Opts.MaxExpected = settings.time_size_abort;
  timers->Opts.EvtTypeDone = "Size Metrics Aborted";
  timers->Opts.MsgDone = [what = std::move(what)](kit::Duration average) {
    return what + " poll time exceeded, lasting " + kit::FormatDuration(average) + ". Disabling size metrics";
  };
  timers->Opts.Client = settings.events;
  return timers;
}

// What a loop woke up for.
enum class Woken { kStop, kTick, kQueue, kSignal };

// Waits for the first of: `stop` or the ticks closed (kStop), the wake-up
// `signal` (when given), a value of `queue` (when given) or a tick. The
// signal comes first, so that the work a tick scheduled is done before the
// next tick is taken (a run of slow commands delays the next ranking instead
// of interleaving with it); it is not taken once the ticks are closed.
template <class Q>
Woken Wait(kit::Chan<kit::Unit>& stop, kit::Chan<Tick>& ticks, kit::Chan<Q>* queue, std::optional<Q>* value,
           kit::Chan<kit::Unit>* signal, Tick* tick) {
  if (ticks.Closed()) return Woken::kStop;
  Woken woken = Woken::kStop;
  kit::Select sel;
  sel.Recv<kit::Unit>(stop, [&](std::optional<kit::Unit>) { woken = Woken::kStop; });
  if (signal) {
    sel.Recv<kit::Unit>(*signal, [&](std::optional<kit::Unit> s) { woken = s ? Woken::kSignal : Woken::kStop; });
  }
  if (queue) {
    // Nothing closes the queues between the tasks; a closed one ends the loop
    // rather than wake it for ever.
    sel.Recv<Q>(*queue, [&](std::optional<Q> v) {
      woken = v ? Woken::kQueue : Woken::kStop;
      *value = std::move(v);
    });
  }
  sel.Recv<Tick>(ticks, [&](std::optional<Tick> t) {
    woken = t ? Woken::kTick : Woken::kStop;
    if (t) *tick = *t;
  });
  sel.Wait();
  return woken;
}

// Raises a wake-up signal; one already pending absorbs it.
void Raise(kit::Chan<kit::Unit>& signal) { (void)signal.TrySend(kit::Unit{}); }

// The `n` names with the lowest `updated`, ties by name.
template <class W>
std::deque<std::string> LowestUpdated(const std::map<std::string, W>& works, int64_t n) {
  std::vector<const std::pair<const std::string, W>*> all;
  all.reserve(works.size());
  for (const auto& entry : works) all.push_back(&entry);
  const size_t keep = n <= 0 ? 0 : std::min(all.size(), static_cast<size_t>(n));
  // The map is in name order and the sort stable, so ties stay by name.
  std::stable_sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->second.updated < b->second.updated; });
  std::deque<std::string> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(all[i]->first);
  return out;
}

// The most collections the pollers go on with: the cap, or no bound when
// forced.
size_t CollectionCap(const Settings& settings) { return settings.force ? SIZE_MAX : kMaxCollections; }

// Whether `count` known collections end the pollers; logs why when they do.
bool PastTheCap(size_t count, const Settings& settings) {
  if (count <= CollectionCap(settings)) return false;
  log::Printf("too many collections %d > %d; size metrics aborted", count, kMaxCollections);
  return true;
}

struct DatabaseWork {
  int64_t updated = 0;  // the tick count at which its collections were last asked for; 0: never
  std::vector<std::string> tables;
};

}  // namespace

void genDatabaseList(const mongoclient::Session& session, kit::Chan<DatabaseSet>& databases, kit::Chan<Tick>& ticks,
                     kit::Chan<kit::Unit>& stop, const Settings& settings) {
  auto timers = ListingTimers(settings, "DatabaseNames");
  Tick tick;
  while (Wait<int>(stop, ticks, nullptr, nullptr, nullptr, &tick) == Woken::kTick) {
    auto names = DatabaseNames(session, *timers);
    if (!names.ok()) {
      const kit::Error err = names.error();
      if (err.code() == kTookTooLong) return;  // the timer has said why
      if (err.code() == 13) {
        log::Warnf("genDatabaseList: no privileges for listDatabases; exiting");
        return;
      }
      log::Warnf("genDatabaseList failed: %s", DetailedError(err));
      continue;
    }
    if (names->empty()) continue;
    if (!SendOrLeave(databases, std::move(*names), ticks, &stop)) return;
  }
}

void genTableList(const mongoclient::Session& session, kit::Chan<DatabaseSet>& databases,
                  kit::Chan<NamespaceSet>& tables, kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop,
                  const Settings& settings) {
  auto timers = ListingTimers(settings, "CollectionNames");
  std::map<std::string, DatabaseWork> known;
  size_t listed = 0;  // the collections of every known database
  std::deque<std::string> pending;
  int64_t tick_count = 0;
  kit::Chan<kit::Unit> wake(1);
  for (;;) {
    std::optional<DatabaseSet> set;
    Tick tick;
    switch (Wait(stop, ticks, &databases, &set, &wake, &tick)) {
      case Woken::kStop:
        return;
      case Woken::kQueue:
        for (const std::string& name : *set) known.try_emplace(name);
        std::erase_if(known, [&](const auto& entry) {
          if (set->contains(entry.first)) return false;
          listed -= entry.second.tables.size();
          return true;
        });
        break;
      case Woken::kTick: {
        NamespaceSet all;
        for (const auto& [db, work] : known) {
          for (const std::string& t : work.tables) all.insert(Namespace{db, t});
        }
        if (!all.empty() && !SendOrLeave(tables, std::move(all), ticks, &stop)) return;
        pending = LowestUpdated(known, settings.tables_per_int);
        if (!pending.empty()) Raise(wake);
        tick_count++;
        break;
      }
      case Woken::kSignal: {
        if (pending.empty()) break;
        const std::string name = std::move(pending.front());
        pending.pop_front();
        auto it = known.find(name);
        if (it != known.end()) {
          it->second.updated = tick_count;
          // The statistics task would stop on more than the cap anyway: the
          // listing stops as soon as it passes it, so that a server with
          // millions of collections costs no more memory than the cap.
          const size_t others = listed - it->second.tables.size();
          const size_t room = CollectionCap(settings) - std::min(others, CollectionCap(settings));
          auto timer = timers->Start("fetching collection names");
          auto names = CollectionNames(session, name, room);
          timer->Done();
          if (timer->Exceeded()) return;
          if (!names.ok()) {
            // The listing stopped at the first collection past the room.
            if (names.error().code() == kTooManyCollections && PastTheCap(others + room + 1, settings)) return;
            if (names.error().code() == 13) {
              log::Warnf("genTableList: no privileges for listCollections [readAnyDatabase] on %s; exiting", name);
              return;
            }
            log::Warnf("genTableList failed: %s", DetailedError(names.error()));
          } else {
            std::erase_if(*names, [](const std::string& n) { return IsSystemCollection(n); });
            listed = others + names->size();
            it->second.tables = std::move(*names);
          }
        }
        if (!pending.empty()) Raise(wake);
        break;
      }
    }
  }
}

void genTableData(const mongoclient::Session& session, kit::Chan<NamespaceSet>& tables, kit::Chan<Sample>& out_samples,
                  kit::Chan<Tick>& ticks, kit::Chan<kit::Unit>& stop, const Settings& settings) {
  TableSet known;
  std::deque<Namespace> pending;
  int64_t tick_count = 0;
  kit::Chan<kit::Unit> wake(1);
  for (;;) {
    std::optional<NamespaceSet> set;
    Tick tick;
    switch (Wait(stop, ticks, &tables, &set, &wake, &tick)) {
      case Woken::kStop:
        return;
      case Woken::kQueue: {
        // Counted before the vanished ones go, so a mass rename can cross it.
        if (PastTheCap(known.CountWith(*set), settings)) return;
        known.Replace(*set);
        break;
      }
      case Woken::kTick: {
        std::vector<Namespace> next = known.rankLimit(settings.table_data_per_int);
        pending.assign(std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
        if (!pending.empty()) Raise(wake);
        if (settings.liveness->IsAlive()) {
          auto sample = known.BuildSample(settings.host, core::ts::FromTime(tick), settings.limits);
          if (sample && !SendOrLeave(out_samples, std::move(*sample), ticks, &stop)) return;
        }
        tick_count++;
        break;
      }
      case Woken::kSignal: {
        if (pending.empty()) break;
        const Namespace ns = std::move(pending.front());
        pending.pop_front();
        TableWork* work = known.Find(ns);
        if (work == nullptr) {  // gone with the last namespace set
          if (!pending.empty()) Raise(wake);
          break;
        }
        work->updated = tick_count;
        auto stats = CollectionStats(session, ns.database, ns.table);
        if (!stats.ok()) {
          if (stats.error().code() == 13) {
            log::Warnf("genTableData: no privileges for collStats on %s; exiting", ns.String());
            return;
          }
          // The rest waits for the next tick; this one has moved to the back.
          log::Warnf("genTableData failed: %s", DetailedError(stats.error()));
          break;
        }
        settings.liveness->SetCheckPoint();
        work->data = TableData{stats->Count,      stats->Size,       stats->AvgObjSize,
                               stats->StorageSize, stats->IndexCount, stats->TotalIndexSize};
        if (!pending.empty()) Raise(wake);
        break;
      }
    }
  }
}

void GetTableData(kit::ChanPtr<Sample> out_samples, mongoclient::SessionPtr session, const Settings& settings,
                  const std::shared_ptr<core::polytick::Ticker>& databases,
                  const std::shared_ptr<core::polytick::Ticker>& tables,
                  const std::shared_ptr<core::polytick::Ticker>& one_sec, const Runner& go) {
  // What the three share: their subscriptions, which any of them closes for
  // all when it ends, and the stop that their waiting sends watch.
  struct Group {
    std::vector<std::shared_ptr<core::polytick::Subscriber>> subs;
    kit::ChanPtr<kit::Unit> stop = kit::MakeChan<kit::Unit>(0);
    void Cancel() {
      stop->Close();
      for (auto& s : subs) s->Nuke();
    }
  };
  auto group = std::make_shared<Group>();
  std::shared_ptr<core::polytick::Subscriber> list_dbs = databases->Subscribe("genDatabaseList");
  std::shared_ptr<core::polytick::Subscriber> list_tables = tables->Subscribe("genTableList");
  std::shared_ptr<core::polytick::Subscriber> table_data = one_sec->Subscribe("genTableData");
  group->subs = {list_dbs, list_tables, table_data};
  auto db_queue = kit::MakeChan<DatabaseSet>(1);
  auto table_queue = kit::MakeChan<NamespaceSet>(1);

  auto start = [&](std::shared_ptr<core::polytick::Subscriber> sub, std::function<void(kit::Chan<Tick>&)> loop) {
    go([group, sub = std::move(sub), loop = std::move(loop)] {
      // Exited only once the subscription is released and the others told.
      checkin::NamedGuard checkin(sub->Name());
      loop(sub->C());
      sub->Unsubscribe();
      group->Cancel();
    });
  };
  const kit::ChanPtr<kit::Unit> stop = group->stop;
  start(list_dbs, [session, db_queue, stop, settings](kit::Chan<Tick>& ticks) {
    genDatabaseList(*session, *db_queue, ticks, *stop, settings);
  });
  start(list_tables, [session, db_queue, table_queue, stop, settings](kit::Chan<Tick>& ticks) {
    genTableList(*session, *db_queue, *table_queue, ticks, *stop, settings);
  });
  start(table_data, [session, table_queue, out_samples, stop, settings](kit::Chan<Tick>& ticks) {
    genTableData(*session, *table_queue, *out_samples, ticks, *stop, settings);
  });
}

}  // namespace bm::bm_mongo_metrics::size
