// Generator objects whose bodies are C++20 coroutines (the type itself: generator.cpp).
//
// A body is a coroutine returning `gen::Body`. Inside it, `co_yield ref` produces one item
// and `co_yield gen::delegate_to(iterable)` delegates like Python's `yield from`: items of
// the sub-iterator are passed on, values sent in and exceptions thrown in are forwarded to
// it. A Python error raised into the body (by `throw`, `close`, or a failing sub-iterator)
// arrives as a `PyError` thrown from the suspended `co_yield`. Nothing runs before the first
// draw.
//
// Every reference a body keeps while it is suspended lives in its frame: an object derived
// from `gen::Frame` that the generator owns, that the cycle collector traverses and that
// `tp_clear` empties. Bodies keep no owned reference in a coroutine local across a
// `co_yield`; they take their arguments from the frame and keep their state there. A
// generator whose frame was cleared has finished: it is never resumed again.
#pragma once

#include "capi.hpp"

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace zaradu::gen {

struct Promise;
using Handle = std::coroutine_handle<Promise>;

struct Body {
    using promise_type = Promise;
    Handle h;
};

// Result of `delegate_to`: what the generator draws from until it ends. A list or tuple is
// read by position, as its iterator reads it, without making the iterator; every other
// operation on that iterator (a value sent in, an exception thrown in, a close) is made on
// a real one. An empty one is nothing to draw from: no delegation at all (false).
struct Delegate {
    Ref iter;                    // the sub-iterator,
    PositionReader by_position;  // or the list or tuple read by position,
    Ref one;                     // or the one item of a list not made (delegate_to_one)
    explicit operator bool() const noexcept { return iter || by_position || one; }
};

inline Delegate delegate_to(PyObject* iterable) {
    if (PositionReader::applies(iterable)) {
        if (PySequence_Fast_GET_SIZE(iterable) == 0)
            return {};
        return Delegate{Ref(), PositionReader(Ref::borrow(iterable)), Ref()};
    }
    return Delegate{iter(iterable), {}, Ref()};
}

// The delegation to a list or tuple whose first `position` items were taken already.
inline Delegate delegate_at(PyObject* seq, Py_ssize_t position) {
    return Delegate{Ref(), PositionReader(Ref::borrow(seq), position), Ref()};
}

// `yield from [item]`: the item is passed on at once; the list is made only where its
// iterator is asked for more than its end (a value sent in, an exception thrown in, a close).
inline Delegate delegate_to_one(Ref item) { return Delegate{Ref(), {}, std::move(item)}; }

// Visits the non-empty references among `refs` (for a frame's traverse).
template <class... R>
int visit_refs(visitproc visit, void* arg, const R&... refs) {
    int rc = 0;
    ((rc = rc ? rc : (refs.get() ? visit(refs.get(), arg) : 0)), ...);
    return rc;
}

// Empties every one of `refs` first, then releases what they held (for a frame's clear:
// code run by a release finds the frame already empty).
template <class... R>
void clear_refs(R&... refs) noexcept {
    Ref dropped[] = {std::move(refs)...};
    (void)dropped;
}

// Storage made and dropped with every generator (its frame, its coroutine's state) is
// small: the interpreter's allocator serves it.
struct FromInterpreterHeap {
    static void* operator new(size_t n) {
        if (void* p = PyObject_Malloc(n))
            return p;
        throw std::bad_alloc();
    }
    static void operator delete(void* p) noexcept { PyObject_Free(p); }
};

// The state of a body between draws. A body's own frame type derives from this and holds
// every reference the body keeps; `traverse` visits them and `clear` drops them.
struct Frame : FromInterpreterHeap {
    Ref yielded;                 // the item produced by the last co_yield, until the generator takes it
    Ref delegate;                // the sub-iterator of the delegation in progress,
    PositionReader by_position;  // or the list or tuple it reads by position,
    Ref past_one;                // or the one item of a list not made, passed on already
    Ref handling;                // the exception the body is handling (its `except` clause), if any
    Ref closing;                 // while `close` runs: the GeneratorExit it throws in

    // While the body runs: the thread's handled exception before the body set its own.
    bool active = false;
    bool swapped = false;
    Ref outer;

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    virtual ~Frame() = default;

    virtual int traverse_own(visitproc, void*) { return 0; }
    virtual void clear_own() noexcept {}

    bool delegating() const noexcept { return delegate || by_position || past_one; }
    void end_delegation() noexcept {
        Ref d = std::move(delegate);
        Ref s = by_position.release();
        Ref o = std::move(past_one);
    }

    int traverse(visitproc visit, void* arg);
    // Drops every reference; the fields are emptied before the objects are released.
    void clear() noexcept;

    // The handled exception of the thread is the body's own while the body runs in a handler.
    void enter_handled() {
        if (active && handling)
            set_handled();
    }
    void leave_handled() noexcept {
        if (swapped)
            restore_handled();
    }

private:
    void set_handled();
    void restore_handled() noexcept;
};

// The `except` clause of the Python the body stands for: from here to the end of the
// scope, `exc` is the exception being handled. Errors raised meanwhile get it as their
// context, as code called sees it in sys.exc_info(); the frame keeps it while the body is
// suspended, and it is the thread's handled exception only while the body runs.
class Handling {
public:
    Handling(Frame& f, Ref exc) : f_(f) {
        f_.handling = std::move(exc);
        f_.enter_handled();
    }
    ~Handling() {
        f_.leave_handled();
        Ref h = std::move(f_.handling);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Frame& f_;
};

// The same outside a generator body, for a handler without a suspension point.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exc);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    Ref outer_;
};

struct Promise : FromInterpreterHeap {
    Frame* frame = nullptr;          // owned by the generator object
    Ref sent;                        // the value sent in at the resume point, while the body runs
    std::optional<PyError> thrown;   // error to raise at the resume point
    std::optional<PyError> error;    // error that left the body

    struct Resume {
        Promise* p;
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle) const noexcept {}
        // The value of the co_yield expression: what `send` passed in, None for a plain
        // draw (and always after a delegation, whose sub-iterator took the value). Borrowed,
        // valid until the body is suspended again.
        PyObject* await_resume() const {
            if (p->thrown) {
                PyError e = std::move(*p->thrown);
                p->thrown.reset();
                throw e;
            }
            return p->sent ? p->sent.get() : Py_None;
        }
    };

    Body get_return_object() noexcept { return Body{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept;
    Resume yield_value(Ref v) noexcept {
        frame->yielded = std::move(v);
        return Resume{this};
    }
    Resume yield_value(Delegate d) noexcept {
        frame->delegate = std::move(d.iter);
        frame->by_position = std::move(d.by_position);
        if (d.one) {
            frame->yielded = d.one;
            frame->past_one = std::move(d.one);
        }
        return Resume{this};
    }
};

// One step of an iterator with the value sent in, as `yield from` makes it: `next` for None
// (where the iterator has one), else the iterator's `send`. Returns the next item, or an
// empty Ref when the iterator has ended.
Ref draw(PyObject* it, PyObject* sent);

// Raises an error as it leaves a generator's body: a StopIteration leaking out must not
// look like the end.
[[noreturn]] void raise_from_body(PyError err);

// Starts a new generator whose body begins with a delegation, and leaves it suspended in
// that delegation: a generator made to carry on work begun without it, so that dropping
// it closes that work as the generator would close it.
void start_in_delegation(PyObject* generator);

// Creates the generator type once per process under the given dotted name.
PyTypeObject* init_type(const char* dotted_name);

namespace detail {
// A new generator named `name` and `qualname`, owning `frame`, without a body yet; not
// tracked by the collector until `attach_body` gives it its body.
Ref new_generator(PyObject* name, PyObject* qualname, std::unique_ptr<Frame> frame);
void attach_body(PyObject* generator, Handle body) noexcept;
}  // namespace detail

// Makes a generator running `body(frame)` (a coroutine) at the first draw. The generator
// owns the frame, which holds the body's arguments and everything the body keeps.
template <class F, class BodyFn>
Ref make(PyObject* name, PyObject* qualname, std::unique_ptr<F> frame, BodyFn&& body) {
    F& f = *frame;
    Ref g = detail::new_generator(name, qualname, std::move(frame));
    detail::attach_body(g.get(), body(f).h);
    return g;
}

}  // namespace zaradu::gen
