/*
 * Runs one channel of a module as cooperative threads, one per operand list and one per non-empty
 * instruction block, which meet only at barriers. Each scheduler sweep runs every runnable thread
 * to its next barrier or its end, then releases each barrier id whose arrivals reach the number of
 * barrier instructions with that id across all threads, moving every released clock to the latest
 * arrival. Sweeps repeat until every thread ends or no id can be released. The channel run then
 * moves the pulses and captures out of the block threads, orders the captures by time and sizes
 * the signal from the pulses.
 */
#include "vm.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace velk {

// ---------------------------------------------------------------------------
// Block interpreter

namespace {

// Takes the thread's clock, frequency and phase as they stand when the pulse is emitted; `delta`
// is passed through as given.
void emit_pulse(BlockThread& t, const Envelope& envelope, double delta) {
    t.pulses.push_back(Pulse{envelope, t.time, t.frequency, t.phase, delta});
}

// What the thread does after an instruction.
enum class Flow { Next, Wait, Fail };

}  // namespace

// Each instruction's effect on the thread, by its record, its fields resolved
// first. Pulses and captures take the time, frequency and phase current before
// the instruction.
Expected<void, RunError> run_block_thread(BlockThread& t, const VariableTable& vars,
                                          double sample_rate) {
    // Cleared on entry so that after the call `waiting` is true only if this run stopped at a
    // Barrier; the scheduler reads it to tell a stop at a barrier from the end of the block.
    t.waiting = false;
    std::optional<RunError> error;
    const FieldTables& tables = *t.tables;
    // Every branch returns a Flow, so std::visit has one result type; a failure's RunError goes
    // out through `error`, which the Fail case below moves from.
    const auto step = Overloaded{
        [&](const ShapedPulse& instruction) {
            const ShapedPulse p = resolved(instruction, tables, vars);
            auto envelope =
                shaped_pulse(p.amp, p.width, p.plateau, p.shape, p.block1, p.block2, sample_rate);
            if (!envelope) {
                error = std::move(envelope).error();
                return Flow::Fail;
            }
            // The outer Expected carries a failure that ends the run; an empty inner value emits
            // nothing and the thread still moves on.
            if (*envelope) emit_pulse(t, **envelope, p.delta);  // none when skipped
            return Flow::Next;
        },
        [&]<CaptureRecordType C>(const C& capture) {
            auto [name, value] = capture_to_json(capture, tables, vars);
            t.captures.push_back(
                CaptureRecord{std::move(name), JsonTree(std::move(value)), t.time});
            return Flow::Next;
        },
        [&](const Delay& d) {
            // Pulses do not move the clock, so two pulses with no Delay between them get the same
            // time.
            t.time =
                t.time + resolved(d, &Delay::value, tables, vars);  // the only step of the clock
            return Flow::Next;
        },
        [&](const SetFrequency& f) {
            t.frequency = resolved(f, &SetFrequency::value, tables, vars);
            return Flow::Next;
        },
        [&](const ShiftPhase& p) {
            t.phase = t.phase + resolved(p, &ShiftPhase::value, tables, vars);
            return Flow::Next;
        },
        [&](const ResetPhase&) {
            t.phase = 0.0;
            return Flow::Next;
        },
        [&](const Barrier& b) {
            // pc stays on the Barrier until the release.
            t.waiting = true;
            // Returning Wait leaves pc on this instruction; release() sets the clock and then
            // steps past it.
            t.barrier_id = b.id;
            return Flow::Wait;
        },
        [](const Opcode10&) { return Flow::Next; },  // carried in the block, no effect
        [&](const RealWaveform& w) {
            const double a = resolved(w, &RealWaveform::amplitude, tables, vars);
            // The amplitude is resolved even when there are no samples, but an empty waveform
            // emits no pulse.
            if (!w.samples.empty()) emit_pulse(t, RealSamples{w.samples.view(), a}, 0.0);
            return Flow::Next;
        },
        [&](const ComplexWaveform& w) {
            const double a = resolved(w, &ComplexWaveform::amplitude, tables, vars);
            if (!w.samples.empty()) emit_pulse(t, ComplexSamples{w.samples.view(), a}, 0.0);
            return Flow::Next;
        },
    };
    const std::size_t end = t.instructions.size();
    while (t.pc < end) {
        // Three ways out: Fail returns the stored error, Wait returns success with `waiting` set,
        // and running off the end returns success with `waiting` false.
        switch (std::visit(step, t.instructions[t.pc])) {
            case Flow::Next: ++t.pc; break;
            case Flow::Wait: return {};
            case Flow::Fail: return Unexpected(std::move(*error));
        }
    }
    return {};
}

// Constants and variables add to the clock; a barrier operand stops with position left on it.
// Operands [const 2.0, var = 0.5, barrier 7, const 1.0] from time 0 stop at time 2.5, waiting at
// id 7, position 2.
void run_operand_thread(OperandThread& t, const VariableTable& variables) {
    const std::size_t end = t.operands.size();
    while (t.position < end) {
        const Operand& op = t.operands[t.position];
        if (const auto* c = std::get_if<OperandConst>(&op)) {
            t.time = t.time + c->value;
        } else if (const auto* v = std::get_if<OperandVar>(&op)) {
            t.time = t.time + variable_f64(variables, v->index);
        } else {
            t.waiting = true;
            t.barrier_id = std::get<OperandBarrier>(op).id;
            return;
        }
        ++t.position;
    }
}

// ---------------------------------------------------------------------------
// Scheduler

std::vector<Thread> build_threads(const Module& module) {
    std::vector<Thread> threads;
    threads.reserve(module.operand_lists.size() + module.blocks.size());
    for (const auto& list : module.operand_lists) {
        OperandThread t;
        t.operands = list;
        threads.emplace_back(std::move(t));
    }
    for (const Block& block : module.blocks) {
        // An empty block gets no thread, so it adds no participants and is never counted as
        // unfinished.
        if (block.instructions.empty()) continue;
        BlockThread t;
        t.instructions = block.instructions;
        // The thread keeps a pointer into the module's block, so the module must outlive the
        // threads.
        t.tables = &block.tables;
        threads.emplace_back(std::move(t));
    }
    return threads;
}

namespace {

bool unfinished(const Thread& thread) {
    if (const auto* o = std::get_if<OperandThread>(&thread))
        return o->position < o->operands.size();
    const auto& b = std::get<BlockThread>(thread);
    return b.pc < b.instructions.size();
}

bool waiting(const Thread& thread) {
    return std::visit([](const auto& t) { return t.waiting; }, thread);
}

// The barrier id a waiting thread waits at, and its clock.
std::uint32_t waiting_id(const Thread& thread) {
    return std::visit([](const auto& t) { return t.barrier_id; }, thread);
}
double clock(const Thread& thread) {
    return std::visit([](const auto& t) { return t.time; }, thread);
}

void release(Thread& thread, double time) {
    if (auto* o = std::get_if<OperandThread>(&thread)) {
        o->time = time;
        o->waiting = false;
        ++o->position;
    } else {
        auto& b = std::get<BlockThread>(thread);
        b.time = time;
        b.waiting = false;
        ++b.pc;
    }
}

RunError deadlock_error(const std::vector<std::uint32_t>& ids) {
    std::string list;
    for (std::uint32_t id : ids) {
        if (!list.empty()) list += ", ";
        list += std::to_string(id);
    }
    return RunError::message(std::string("Barrier deadlock: threads wait at barrier ") +
                             (ids.size() == 1 ? "id " : "ids ") + list +
                             " that can never be released");
}

}  // namespace

// Counts barrier occurrences per id, not threads: two threads with one barrier id 4 each give 2
// for id 4, and so does one thread with two.
Participants count_participants(const std::vector<Thread>& threads) {
    Participants participants;
    for (const Thread& thread : threads) {
        if (const auto* o = std::get_if<OperandThread>(&thread)) {
            for (const Operand& op : o->operands) {
                if (const auto* b = std::get_if<OperandBarrier>(&op)) ++participants[b->id];
            }
        } else {
            for (const Instruction& ins : std::get<BlockThread>(thread).instructions) {
                if (const auto* b = std::get_if<Barrier>(&ins)) ++participants[b->id];
            }
        }
    }
    return participants;
}

Scheduler::Scheduler(std::vector<Thread>& threads) : threads_(threads) {
    const Participants participants = count_participants(threads);
    barriers_.reserve(participants.size());
    for (const auto& [id, need] : participants) barriers_[id].need = need;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        // Only threads with work start runnable, in index order; ended threads are never visited
        // again.
        if (unfinished(threads[i])) runnable_.push_back(i);
    }
}

Expected<bool, RunError> Scheduler::sweep(const VariableTable& variables, double sample_rate) {
    // A thread is unfinished exactly while it can run or waits.
    if (runnable_.empty() && waiting_ == 0) return false;

    // Run phase: every thread that can run, runs to its next barrier or its end.
    // Threads released in the previous sweep run here, not earlier.
    arrived_.clear();
    for (std::size_t i : runnable_) {
        Thread& thread = threads_[i];
        if (auto* o = std::get_if<OperandThread>(&thread)) {
            run_operand_thread(*o, variables);
        } else {
            VELK_TRY_VOID(run_block_thread(std::get<BlockThread>(thread), variables, sample_rate));
        }
        if (!waiting(thread)) continue;  // ended
        const std::uint32_t id = waiting_id(thread);
        BarrierGroup& group = barriers_[id];  // every id waited at is mentioned, so counted
        group.arrivals.push_back(i);
        // One entry per arrival, so an id reached by several threads appears several times until
        // the sort and unique below.
        arrived_.emplace_back(id, &group);
        ++waiting_;
    }
    runnable_.clear();

    // Release: only an id that got an arrival can have become complete.
    std::sort(arrived_.begin(), arrived_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The same id always pairs with the same group pointer, so equal pairs collapse to one entry
    // per id.
    arrived_.erase(std::unique(arrived_.begin(), arrived_.end()), arrived_.end());
    bool released = false;
    for (const auto& [id, group] : arrived_) {
        std::vector<std::size_t>& arrivals = group->arrivals;
        // Arrivals accumulate across sweeps: threads reaching an id in different sweeps are
        // released together once the count reaches `need`.
        if (arrivals.size() < group->need) continue;
        std::sort(arrivals.begin(), arrivals.end());  // thread order
        // Clocks 1.0, 3.5 and NaN release all three at 3.5; if every clock is NaN they are
        // released at minus infinity.
        double latest = -std::numeric_limits<double>::infinity();
        for (std::size_t i : arrivals) {
            const double t = clock(threads_[i]);
            if (t > latest) latest = t;  // false for NaN
        }
        for (std::size_t i : arrivals) {
            release(threads_[i], latest);
            // A thread whose barrier was its last operand or instruction ends here and is not
            // queued again.
            if (unfinished(threads_[i])) runnable_.push_back(i);
        }
        waiting_ -= arrivals.size();
        arrivals.clear();
        released = true;
    }
    // With no release, `runnable_` is empty, so threads that still wait can never move again.
    if (!released && waiting_ > 0) return Unexpected(deadlock());
    // Releases are appended id by id, so sorting restores thread index order for the next run
    // phase.
    std::sort(runnable_.begin(), runnable_.end());
    return true;
}

// Lists every id that still has waiting threads, in ascending order, for the error message.
RunError Scheduler::deadlock() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, group] : barriers_) {
        if (!group.arrivals.empty()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return deadlock_error(ids);
}

Expected<void, RunError> run_scheduler(std::vector<Thread>& threads, const VariableTable& variables,
                                       double sample_rate) {
    Scheduler scheduler(threads);
    for (;;) {
        VELK_TRY(const bool more, scheduler.sweep(variables, sample_rate));
        if (!more) return {};
    }
}

// The stable sort keeps gathered order, thread by thread and then instruction by instruction,
// among captures with equal times.
void sort_captures(std::vector<CaptureRecord>& captures) {
    if (captures.size() < 2) return;
    // NaN times compare with nothing; keep them out of the ordering and put them
    // last, in gathered order, so the comparison below is a strict weak order.
    const auto nan_begin =
        std::stable_partition(captures.begin(), captures.end(),
                              [](const CaptureRecord& r) { return !std::isnan(r.time); });
    std::stable_sort(
        captures.begin(), nan_begin,
        [](const CaptureRecord& a, const CaptureRecord& b) { return a.time < b.time; });
}

// ---------------------------------------------------------------------------
// Channel run

ThreadOutputs gather_thread_outputs(std::vector<Thread>& threads) {
    ThreadOutputs out;
    std::size_t list_count = 0, capture_count = 0;
    for (const Thread& thread : threads) {
        if (const auto* b = std::get_if<BlockThread>(&thread)) {
            // Counts first so each output vector is allocated once; only threads that emitted
            // pulses give a list.
            list_count += b->pulses.empty() ? 0 : 1;
            capture_count += b->captures.size();
        }
    }
    out.pulses.reserve(list_count);
    out.captures.reserve(capture_count);
    for (Thread& thread : threads) {
        if (auto* b = std::get_if<BlockThread>(&thread)) {
            // Each block thread's pulse list moves over whole; captures are appended in thread
            // order and the emptied entries cleared from the thread.
            if (!b->pulses.empty()) out.pulses.push_back(std::move(b->pulses));
            std::move(b->captures.begin(), b->captures.end(), std::back_inserter(out.captures));
            b->captures.clear();
        }
    }
    return out;
}

namespace {

Expected<ChannelResult, RunError> run_channel_unguarded(const Module& module,
                                                        const ChannelConfig& channel,
                                                        const VariableTable& variables) {
    const double fs = static_cast<double>(channel.sample_rate);
    std::vector<Thread> threads = build_threads(module);

    ChannelResult result;
    result.signal.sample_rate = fs;
    // No operand lists and only empty blocks: the length is computed from no pulses and the
    // requested sample count.
    if (threads.empty()) {
        // Nothing runs: zeros, and the settings are not applied.
        VELK_TRY(result.signal.length, buffer_length({}, fs, channel.sample_count));
        return result;
    }

    VELK_TRY_VOID(run_scheduler(threads, variables, fs));

    ThreadOutputs outputs = gather_thread_outputs(threads);
    // Pulses and captures have been moved out, so the threads' remaining memory is freed before
    // the buffer length is computed.
    threads.clear();
    threads.shrink_to_fit();
    result.captures = std::move(outputs.captures);
    sort_captures(result.captures);

    // The length is computed from the pulse lists before they move into the result.
    VELK_TRY(result.signal.length, buffer_length(outputs.pulses, fs, channel.sample_count));
    result.signal.pulses = std::move(outputs.pulses);
    result.signal.settings = sample_settings(module.settings, channel.enable_iir);
    return result;
}

}  // namespace

// Runs the channel inside unless_out_of_memory, which turns an allocation failure into the given
// RunError instead of letting it escape.
Expected<ChannelResult, RunError> run_channel(const Module& module, const ChannelConfig& channel,
                                              const VariableTable& variables) {
    // Allocations that sizes from the file can reach end the run in order.
    return unless_out_of_memory(
        [&] { return run_channel_unguarded(module, channel, variables); },
        [] { return Unexpected(RunError::message("Out of memory during the channel run")); });
}

}  // namespace velk
