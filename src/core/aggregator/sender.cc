/*
 * Drains a queue of samples into a client, with one loop for each way of sending. RunOnClient
 * makes the client, runs the loop until the queue is closed, closes the client and then hands back
 * the exit token. The packet loop feeds samples and ticks to a PacedSender, which holds samples
 * back and spreads them over the start of the second; the stream and text loops send as samples
 * arrive. Both binary loops go through RecordWriter. Failed writes are logged through an ErrorGate
 * and not repeated, so data is lost rather than delayed.
 */
#include "core/aggregator/sender.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "core/aggregator/encode.h"
#include "kit/fmt.h"
#include "kit/panic.h"

namespace bm::core::aggregator {

namespace {

using telemetry::Sample;

struct SecondAndNanos {
  int64_t sec;
  kit::Duration within;
};

// Division truncates toward zero, so times before the epoch are corrected to keep the remainder
// within 0 to 999,999,999: -1 ns becomes second -1 and 999,999,999 ns.
SecondAndNanos Split(kit::WallTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    sec--;
    rem += 1'000'000'000;
  }
  return {sec, kit::Duration(rem)};
}

// A periodic timer on the injected clock that skips the ticks a slow receiver
// missed instead of bunching them up.
class StepTicker {
 public:
  StepTicker(kit::Clock& clock, kit::Duration period, kit::Duration first)
      : clock_(clock), period_(period), next_(clock.Mono() + first), timer_(clock.NewTimer(first)) {}
  ~StepTicker() { timer_->Stop(); }
  kit::Chan<kit::WallTime>& C() { return timer_->C(); }
  // Stays on the original grid however late the call comes. With a period of 29, a last tick at
  // 100 and now at 160, next_ becomes 129, is 31 behind, and moves on by two periods to 187. The
  // timer is replaced, so C() must be fetched again afterwards.
  void Rearm() {
    next_ += period_;
    const kit::MonoTime now = clock_.Mono();
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
    timer_ = clock_.NewTimer(next_ - now);
  }

 private:
  kit::Clock& clock_;
  kit::Duration period_;
  kit::MonoTime next_;
  std::shared_ptr<kit::Timer> timer_;
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string SelfCountName(const std::string& agent_name) {
  if (agent_name.empty()) return {};
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

bool ErrorGate::Allow() {
  const kit::MonoTime now = clock_.Mono();
  // A refused call leaves last_ alone, so a steady stream of errors still gets a line once the
  // interval has passed. The flag lets the first error through at once.
  if (logged_ && now - last_ <= kErrorLogInterval) return false;
  logged_ = true;
  last_ = now;
  return true;
}

void FinishWithSelfCount(Sample& s, const std::string& name) {
  s.Finish();
  if (name.empty() || s.Points.empty()) return;
  // The count is taken before the point is added, so it leaves itself out: a sample of 10 points
  // reports 10 and then holds 11.
  s.Put(name, static_cast<double>(s.GetNumMetrics()), telemetry::kCount);
}

RecordWriter::RecordWriter(Client& client, size_t record_max, Logger* logger, ErrorGate& gate)
    : client_(client), logger_(logger), gate_(gate), buf_(record_max) {}

void RecordWriter::Log(const std::string& msg) {
  if (logger_ != nullptr && gate_.Allow()) logger_->Print(msg);
}

// The encoder moves next forward, so each round sends one record and the loop goes on with the
// points that did not fit. It ends because a round that packs nothing returns.
void RecordWriter::SendSample(const Sample& s) {
  auto next = s.Points.begin();
  const auto end = s.Points.end();
  while (next != end) {
    const Packed p = EncodeObservationsBinbuf(s.Host, s.Timestamp, next, end, buf_);
    if (p.dropped != 0) {
      Log(kit::Sprintf("dropped %d metrics whose names exceed %d bytes, the first of %d bytes: %q...", p.dropped,
                       kMaxNameLen, p.dropped_name.size(), p.dropped_name.substr(0, 64)));
    }
    // With next at the end, the remaining points were all dropped for their names, which is
    // already logged. Otherwise a point did not fit an empty buffer, and another round would stop
    // on it again.
    if (p.count == 0) {
      if (next != end) Log("encodeObservationsBinbuf returned 0");
      return;
    }
    const WriteResult w = client_.Write({buf_.data(), p.size});
    // A short write counts as a failure. The record is given up, the client is reset even when the
    // log line is suppressed, and the next record is tried.
    if (w.err || w.n < p.size) {
      Log(kit::Sprintf("error sending %d observations (%d bytes, %d written) to aggregator: %v", p.count, p.size,
                       w.n, w.err));
      client_.Reset();
    }
  }
}

// Rounds 6% of a cycle's points to the nearest whole number: 1000 points give (3000 + 25) / 50 =
// 60. The window has 25 steps, so an even share would be 40 and the cap leaves room to catch up.
// Eight points give 49 / 50 = 0, which Release copes with.
int64_t PerStepCap(double obs_per_cycle) {
  return (static_cast<int64_t>(std::floor(3 * obs_per_cycle)) + 25) / 50;
}

PacedSender::PacedSender(Client& client, std::string self_count_name, Logger* logger, kit::Clock& clock)
    : clock_(clock),
      gate_(clock),
      writer_(client, kPacketRecordMax, logger, gate_),
      self_count_name_(std::move(self_count_name)) {}

void PacedSender::OnSample(Sample s) {
  FinishWithSelfCount(s, self_count_name_);
  const SecondAndNanos now = Split(clock_.Now());
  if (s.Timestamp < static_cast<ts::Ts>(now.sec)) {
    Send(s);  // an earlier second: nothing to pace against
    return;
  }
  // Inside the window the sample waits for OnTick, and its points are counted for the next
  // average.
  if (now.within < kPaceWindow) {
    queued_points_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
    return;
  }
  // The window is over, so waiting samples go out ahead of this one.
  if (!pending_.empty()) Release(true, kit::Duration(0));
  if (queued_points_ != 0) {
    // A moving average in which the new cycle weighs one fifteenth: with 1500 before and 3000
    // queued it becomes (3000 + 21000) / 15 = 1600. A single burst therefore changes the pace only
    // a little.
    obs_per_cycle_ = (static_cast<double>(queued_points_) + 14 * obs_per_cycle_) / 15;
    queued_points_ = 0;
  }
  Send(s);
}

void PacedSender::OnTick() {
  const kit::Duration t = Split(clock_.Now()).within;
  // Nothing is released during the first step, and elapsed time is counted from its end. Past the
  // window the rest goes out at once, whatever the average says.
  if (t > kPaceStep) Release(t > kPaceWindow, t - kPaceStep);
}

void PacedSender::Release(bool all, kit::Duration elapsed) {
  if (pending_.empty()) return;
  if (all) {
    for (Sample& s : pending_) Send(s);
    pending_.clear();
    obs_sent_ = 0;
    return;
  }
  const int64_t cap = PerStepCap(obs_per_cycle_);
  const double fraction = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kPaceWindow);
  // What should be out by now, less what is out. With an average of 1000, 290 ms elapsed and 300
  // sent, that is 400 - 300 = 100; the cap of 60 then sets the target to 360.
  const auto share = static_cast<int64_t>(fraction * obs_per_cycle_ - static_cast<double>(obs_sent_));
  const int64_t target = obs_sent_ + std::min(share, cap);
  // Samples are sent whole, so the target may be overshot. The test comes last so that at least
  // one sample leaves per step; with a cap of 0 or a negative share the queue would otherwise
  // stand still.
  do {
    obs_sent_ += static_cast<int64_t>(pending_.front().GetNumMetrics());
    Send(pending_.front());
    pending_.pop_front();
  } while (obs_sent_ < target && !pending_.empty());
}

void RunPacketSender(Client& client, kit::Chan<Sample>& samples, const std::string& agent_name, Logger* logger,
                     kit::Clock& clock) {
  PacedSender paced(client, SelfCountName(agent_name), logger, clock);
  // A random phase keeps the agents of one host from stepping in unison.
  const auto seed = static_cast<uint64_t>(clock.Now().time_since_epoch().count());
  std::mt19937_64 rng(seed);
  const kit::Duration delay(std::uniform_int_distribution<int64_t>(0, kPaceStep.count() - 1)(rng));
  // The first tick comes between one and two steps from now, depending on the random phase.
  StepTicker ticker(clock, kPaceStep, delay + kPaceStep);
  // Steps matter only while samples wait: the ticker is left unarmed while
  // nothing is pending, so an idle sender sleeps until the next sample
  // instead of waking every step. Rearming keeps the phase.
  bool armed = true;
  for (;;) {
    bool ticked = false;
    bool closed = false;
    std::optional<Sample> got;
    kit::Select sel;
    // The tick case first: ticks come at most every 29 ms, so they cannot
    // starve the samples, while a busy queue would starve them.
    if (armed) sel.Recv<kit::WallTime>(ticker.C(), [&](std::optional<kit::WallTime>) { ticked = true; });
    sel.Recv<Sample>(samples, [&](std::optional<Sample> s) {
      if (s) {
        got = std::move(s);
      } else {
        closed = true;
      }
    });
    sel.Wait();
    // One case completes per Wait, so got holds a sample whenever neither flag is set.
    if (ticked) {
      paced.OnTick();
      armed = paced.Pending() != 0;
      if (armed) ticker.Rearm();
    } else if (closed) {
      // Samples may still be waiting for their step, so they are flushed before the loop ends.
      paced.Flush();
      return;
    } else {
      paced.OnSample(std::move(*got));
      // The ticker's last tick may lie far back after an idle time; Rearm skips the missed steps.
      if (!armed && paced.Pending() != 0) {
        ticker.Rearm();
        armed = true;
      }
    }
  }
}

void RunStreamSender(Client& client, kit::Chan<Sample>& samples, const std::string& agent_name, Logger* logger,
                     kit::Clock& clock) {
  const std::string self_count = SelfCountName(agent_name);
  ErrorGate gate(clock);
  RecordWriter writer(client, kStreamRecordMax, logger, gate);
  // Recv blocks until a sample comes and yields nothing once the queue is closed and drained.
  while (std::optional<Sample> s = samples.Recv()) {
    FinishWithSelfCount(*s, self_count);
    writer.SendSample(*s);
  }
}

void RunTextSender(Client& client, kit::Chan<Sample>& samples, const std::string& agent_name, Logger* logger,
                   kit::Clock& clock) {
  if (!client.IsPacketOriented()) throw kit::Panic("plain over unix socket not yet supported");
  const std::string self_count = SelfCountName(agent_name);
  ErrorGate gate(clock);
  std::string buf;
  buf.reserve(2 * kPacketRecordMax);
  while (std::optional<Sample> s = samples.Recv()) {
    // Tested before the self-count is added, so an empty sample sends nothing.
    if (s->Points.empty()) continue;
    FinishWithSelfCount(*s, self_count);
    for (const telemetry::Specimen point : s->Points) {
      EncodeObservation(buf, s->Host, point);
      // The size is tested after a line is added, so a datagram may exceed the limit by part of
      // that line: 500 bytes plus a line of 30 go out as 530. The buffer reserves twice the limit
      // for this.
      if (buf.size() >= kPacketRecordMax) {
        (void)client.Write(Bytes(buf));  // only the last write of a sample is reported
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    // Empty when the last line had already triggered a write. Clearing after each sample keeps two
    // samples from sharing a datagram.
    if (buf.empty()) continue;
    const WriteResult w = client.Write(Bytes(buf));
    buf.clear();
    if (w.err && logger != nullptr && gate.Allow()) {
      logger->Print(kit::Sprintf("error sending message to aggregator: %s", w.err.message()));
    }
  }
}

namespace {

// Creates the client, runs one loop on it and, once the queue was drained,
// closes the client and hands back the token. A panic skips the token: the
// task has not ended, its supervisor runs it again.
template <class Loop>
void RunOnClient(SampleChan& samples, ExitChan& exited, const std::string& address, const std::string& agent_name,
                 Logger* logger, kit::Clock& clock, Loop loop) {
  {
    auto made = NewClient("auto", address);
    if (!made.ok()) {
      if (logger != nullptr) {
        // Fatal does not return, so the panic below is reached only without a logger.
        logger->Fatal(kit::Sprintf("unable to create client for %s : %v", address, made.error()));
      }
      throw kit::Panic("unable to create client");
    }
    std::unique_ptr<Client> client = std::move(*made);
    loop(*client, *samples, agent_name, logger, clock);
    (void)client->Close();
  }
  // The client is already closed and destroyed here, so whoever takes the token can rely on that.
  // TrySend does not wait for room.
  if (exited) exited->TrySend(1);
}

}  // namespace

void SendToAggregator(SampleChan samples, ExitChan exited, const std::string& address,
                      const std::string& agent_name, Logger* logger, kit::Clock& clock) {
  RunOnClient(samples, exited, address, agent_name, logger, clock, RunTextSender);
}

void SendToAggregatorBinbuf(SampleChan samples, ExitChan exited, const std::string& address,
                            const std::string& agent_name, Logger* logger, kit::Clock& clock) {
  RunOnClient(samples, exited, address, agent_name, logger, clock,
              [](Client& client, kit::Chan<Sample>& q, const std::string& agent, Logger* lg, kit::Clock& c) {
                // The transport decides the loop: datagrams are paced, while a stream gets larger
                // records back to back.
                if (client.IsPacketOriented()) {
                  RunPacketSender(client, q, agent, lg, c);
                } else {
                  RunStreamSender(client, q, agent, lg, c);
                }
              });
}

}  // namespace bm::core::aggregator
