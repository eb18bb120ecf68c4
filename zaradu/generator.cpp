// The generator type of zaradu.macro (see generator.hpp): its object, the steps of a draw, a
// `send`, a `throw` and a `close`, each through a delegation in progress first, as the
// interpreter's own generators make them, and its type slots.
#include "generator.hpp"

namespace zaradu::gen {
namespace {

struct Object {
    PyObject_HEAD
    Handle h;            // null once the body has finished or was never made
    Frame* frame;        // owned; the body's state, kept until the generator is freed
    PyObject* name;
    PyObject* qualname;
    bool started;
    bool running;
};

PyTypeObject* type_object = nullptr;
PyObject* send_name = nullptr;  // "send", made with the type

bool check_type(PyObject* o) noexcept { return type_object && Py_IS_TYPE(o, type_object); }

Object* self(PyObject* o) noexcept { return reinterpret_cast<Object*>(o); }

// The exception the running thread is handling (what sys.exc_info() shows), as a new
// reference or null.
Ref handled_exception() {
    PyObject* v = PyErr_GetHandledException();
    if (v == Py_None) {
        Py_DECREF(v);
        v = nullptr;
    }
    return Ref::steal(v);
}

// Ends the body for good: the generator counts as finished from here on, the frame's
// references are dropped, then the coroutine is destroyed (its locals hold none).
void destroy_body(Object* g) noexcept {
    Handle h = std::exchange(g->h, Handle{});
    if (g->frame)
        g->frame->clear();
    if (h)
        h.destroy();
}

// The generator's run, from its first step to its last: it counts as executing, and as one
// level of the interpreter's recursion check.
struct Running {
    Object* g;
    RecursionGuard depth{" while running a generator"};
    explicit Running(Object* g_) : g(g_) { g->running = true; }
    ~Running() { g->running = false; }
};

void check_not_running(Object* g) {
    if (g->running)
        raise(PyExc_ValueError, "generator already executing");
}

Ref send_step(Object* g, PyObject* sent);
Ref throw_step(Object* g, PyError exc);
Ref close(Object* g);

// ---- the delegation in progress: `yield from`'s steps on the sub-iterator

// From here on the sub-iterator is a real iterator, not a list or tuple read by position
// (nor a list of one item not made).
void to_iterator(Frame& fr) {
    if (fr.by_position) {
        fr.delegate = iter(fr.by_position.release().get());
    } else if (fr.past_one) {
        Ref item = std::move(fr.past_one);
        fr.delegate = iter(list({item.get()}).get());
        zaradu::next(fr.delegate.get());  // past the item passed on
    }
}

// next() (for None) or send(value) to the sub-iterator: its next item, or an empty Ref
// where it has ended, which ends the delegation.
Ref delegation_send(Frame& fr, PyObject* sent) {
    if (sent == Py_None) {
        if (fr.by_position)
            return fr.by_position.next();
        if (fr.past_one) {
            fr.past_one.reset();
            return {};
        }
    }
    to_iterator(fr);
    Ref item = draw(fr.delegate.get(), sent);
    if (!item)
        fr.end_delegation();
    return item;
}

// An exception thrown in, GeneratorExit aside, goes to the sub-iterator's `throw` where it
// has one, by itself (the exception alone, as `yield from` forwards it); `thrown` is then
// emptied. Returns the sub-iterator's next item, or an empty Ref where it has ended or has
// no `throw` (the delegation then ends).
Ref delegation_throw(Frame& fr, std::optional<PyError>& thrown) {
    to_iterator(fr);
    Ref sub = fr.delegate;
    Ref item;
    if (check_type(sub.get())) {
        item = throw_step(self(sub.get()), std::move(*thrown));  // one of ours: directly
        thrown.reset();
    } else {
        PyObject* meth = nullptr;
        check(get_optional_attr(sub.get(), "throw", &meth));
        if (meth) {
            Ref m = Ref::steal(meth);
            PyError e = std::move(*thrown);
            thrown.reset();
            item = iteration_step(PyObject_CallOneArg(m.get(), e.value()));
        }
    }
    if (!item)
        fr.end_delegation();
    return item;
}

// Closes an iterator as `yield from` closes its sub-iterator on GeneratorExit; an error of
// its `close` is raised.
void close_iterator(PyObject* it) {
    if (check_type(it)) {
        close(self(it));
        return;
    }
    if (PyGen_CheckExact(it) || PyCoro_CheckExact(it)) {
        check(PyObject_CallMethod(it, "close", nullptr));
        return;
    }
    PyObject* meth = nullptr;
    if (get_optional_attr(it, "close", &meth) < 0) {
        PyErr_WriteUnraisable(it);
        return;
    }
    if (meth) {
        Ref m = Ref::steal(meth);
        check(PyObject_CallNoArgs(m.get()));
    }
}

// GeneratorExit thrown in: the sub-iterator is closed, and the delegation ends.
void delegation_close(Frame& fr) {
    to_iterator(fr);
    Ref sub = std::move(fr.delegate);
    close_iterator(sub.get());
}

// ---- the body

// Resumes the body where it is suspended, with `sent` as the value of its co_yield or with
// `thrown` raised there (taken from it), until it yields, begins a delegation or ends.
// Returns the item it yielded, or an empty Ref otherwise; an error that leaves the body is
// raised.
Ref resume_body(Object* g, PyObject* sent, std::optional<PyError>& thrown) {
    Promise& p = g->h.promise();
    Frame& fr = *g->frame;
    p.sent = Ref::borrow(sent);
    // In the handler the body is suspended in, an exception thrown in gets the handled one
    // as its context.
    fr.active = true;
    fr.enter_handled();
    if (thrown && fr.handling && thrown->value() != fr.handling.get()) {
        PyObject* v = thrown->value();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
        thrown.emplace();
    }
    if (thrown) {
        p.thrown = std::move(thrown);
        thrown.reset();
    }
    g->started = true;
    g->h.resume();
    p.sent.reset();
    fr.active = false;
    fr.leave_handled();
    if (g->h.done()) {
        std::optional<PyError> err = std::move(p.error);
        destroy_body(g);
        if (err)
            raise_from_body(std::move(*err));
        return {};
    }
    return std::move(fr.yielded);
}

// The body run from where it is suspended, and each delegation it begins drawn from at
// once, until there is an item or the body has ended (an empty Ref). With
// `until_delegation`, a delegation that begins is left before anything is drawn from it.
Ref run_body(Object* g, PyObject* sent, std::optional<PyError>& thrown, bool until_delegation = false) {
    for (;;) {
        Ref item = resume_body(g, sent, thrown);
        if (item || !g->h || until_delegation)
            return item;
        // A delegation has begun: its first item. A delegation to nothing is over at once.
        sent = Py_None;
        if (!g->frame->delegating())
            continue;
        try {
            if ((item = delegation_send(*g->frame, Py_None)))
                return item;
        } catch (PyError& e) {
            g->frame->end_delegation();
            thrown.emplace(std::move(e));
        }
    }
}

// ---- the steps of a generator

// A draw (`sent` None) or a send: to the delegation in progress, if any, then to the body,
// which resumes with None once the delegation has taken the value. Returns the next item,
// or an empty Ref when the generator has ended.
Ref send_step(Object* g, PyObject* sent) {
    check_not_running(g);
    if (!g->h)
        return {};
    if (!g->started && sent != Py_None)
        raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
    Running running(g);
    Frame& fr = *g->frame;
    std::optional<PyError> thrown;
    if (fr.delegating()) {
        try {
            if (Ref item = delegation_send(fr, sent))
                return item;
        } catch (PyError& e) {
            fr.end_delegation();
            thrown.emplace(std::move(e));
        }
        sent = Py_None;
    }
    return run_body(g, sent, thrown);
}

// An exception thrown in: GeneratorExit closes the delegation in progress and then goes
// into the body; any other goes to the delegation first, into the body where it does not
// take it. Returns the next item, or an empty Ref when the generator has ended.
Ref throw_step(Object* g, PyError exc) {
    check_not_running(g);
    if (!g->h)
        throw std::move(exc);
    if (!g->started) {
        destroy_body(g);
        throw std::move(exc);
    }
    Running running(g);
    Frame& fr = *g->frame;
    std::optional<PyError> thrown(std::move(exc));
    if (fr.delegating()) {
        try {
            if (thrown->matches(PyExc_GeneratorExit))
                delegation_close(fr);
            else if (Ref item = delegation_throw(fr, thrown))
                return item;
        } catch (PyError& e) {
            fr.end_delegation();
            thrown.emplace(std::move(e));
        }
    }
    return run_body(g, Py_None, thrown);
}

// GeneratorExit thrown in; the generator must end, by it or by its return.
Ref close(Object* g) {
    check_not_running(g);
    if (!g->h)
        return none();
    if (!g->started) {
        destroy_body(g);
        return none();
    }
    try {
        Ref exc = check(PyObject_CallNoArgs(PyExc_GeneratorExit));
        struct Closing {
            Frame& f;
            ~Closing() { f.closing.reset(); }
        } closing{*g->frame};
        g->frame->closing = exc;
        if (throw_step(g, PyError(std::move(exc))))
            raise(PyExc_RuntimeError, "generator ignored GeneratorExit");
    } catch (PyError& e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration))
            return none();
        throw;
    }
    return none();
}

// The exception of `throw(type[, value[, traceback]])`, made as the interpreter makes it.
PyError make_thrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None)
        tb = nullptr;
    if (tb && !PyTraceBack_Check(tb))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    Ref exc;
    if (PyExceptionClass_Check(type)) {
        if (value && value != Py_None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exc = Ref::borrow(value);
        } else if (!value || value == Py_None) {
            exc = call_exception_class(type, nullptr);
        } else if (PyTuple_Check(value)) {
            exc = call_exception_class(type, value);
        } else {
            exc = call_exception_class(type, tuple({value}).get());
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None)
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = Ref::borrow(type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        raise();
    }
    if (tb)
        check(PyException_SetTraceback(exc.get(), tb));
    return PyError(std::move(exc));
}

// ---- the type's slots and methods

// A step's result as `send` and `throw` give it: the item, or StopIteration at the end.
Ref item_or_stop(Ref item) {
    if (!item) {
        PyErr_SetNone(PyExc_StopIteration);
        raise();
    }
    return item;
}

PyObject* iternext(PyObject* o) noexcept {
    return boundary([&] { return send_step(self(o), Py_None); });
}

PyObject* send(PyObject* o, PyObject* value) noexcept {
    return boundary([&] { return item_or_stop(send_step(self(o), value)); });
}

PyObject* throw_(PyObject* o, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return boundary([&] {
        if (nargs < 1 || nargs > 3) {
            if (nargs < 1)
                PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
            else
                PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
            raise();
        }
        PyError e = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
        return item_or_stop(throw_step(self(o), std::move(e)));
    });
}

PyObject* close_meth(PyObject* o, PyObject*) noexcept {
    return boundary([&] { return close(self(o)); });
}

void finalize(PyObject* o) noexcept {
    Object* g = self(o);
    if (!g->h || !g->started)
        return;
    SavedError raised;
    PyObject* r = close_meth(o, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(o);
}

int traverse(PyObject* o, visitproc visit, void* arg) {
    Object* g = self(o);
    Py_VISIT(Py_TYPE(o));
    if (g->frame)
        return g->frame->traverse(visit, arg);
    return 0;
}

// Breaks a cycle: the body ends for good and its frame lets go of everything it holds.
// A running generator is not cleared (it is reachable from the running code).
int clear(PyObject* o) {
    Object* g = self(o);
    if (!g->running)
        destroy_body(g);
    return 0;
}

// What dealloc does once the interpreter's trashcan lets it run: the finalizer (a close of
// a suspended body), then the release of everything the generator holds.
void release(PyObject* o) {
    Object* g = self(o);
    if (g->h && g->started) {
        // The finalizer sees the generator as the collector saw it.
        PyObject_GC_Track(o);
        if (PyObject_CallFinalizerFromDealloc(o) < 0)
            return;  // resurrected
        PyObject_GC_UnTrack(o);
    }
    PyTypeObject* tp = Py_TYPE(o);
    destroy_body(g);
    delete std::exchange(g->frame, nullptr);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// Freeing a generator can free the next one it holds, and so on down a chain of any
// length: the interpreter's trashcan puts off the generators freed too deep in the C
// stack until the outermost one is done (it needs the generator out of the collector's
// lists).
void dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, dealloc)
    release(o);
    Py_TRASHCAN_END
}

PyObject* repr(PyObject* o) { return PyUnicode_FromFormat("<generator object %S at %p>", self(o)->qualname, o); }

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(self(o)->name); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(self(o)->qualname); }
int set_name(PyObject* o, PyObject* v, void*) { return set_name_attribute(&self(o)->name, v, "__name__"); }
int set_qualname(PyObject* o, PyObject* v, void*) {
    return set_name_attribute(&self(o)->qualname, v, "__qualname__");
}
PyObject* get_running(PyObject* o, void*) { return PyBool_FromLong(self(o)->running); }

PyMethodDef methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send)), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(close_meth)), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// ---- the frame

int Frame::traverse(visitproc visit, void* arg) {
    Py_VISIT(yielded.get());
    Py_VISIT(delegate.get());
    Py_VISIT(by_position.sequence());
    Py_VISIT(past_one.get());
    Py_VISIT(handling.get());
    Py_VISIT(outer.get());
    return traverse_own(visit, arg);
}

void Frame::clear() noexcept {
    Ref y = std::move(yielded), d = std::move(delegate), s = by_position.release(), p = std::move(past_one),
        h = std::move(handling), o = std::move(outer);
    clear_own();
}

void Frame::set_handled() {
    if (!swapped) {
        outer = handled_exception();
        swapped = true;
    }
    PyErr_SetHandledException(handling.get());
}

void Frame::restore_handled() noexcept {
    swapped = false;
    Ref o = std::move(outer);
    PyErr_SetHandledException(o.get());
}

HandlingScope::HandlingScope(PyObject* exc) : outer_(handled_exception()) { PyErr_SetHandledException(exc); }
HandlingScope::~HandlingScope() { PyErr_SetHandledException(outer_.get()); }

void Promise::unhandled_exception() noexcept {
    try {
        throw;
    } catch (PyError& e) {
        error.emplace(std::move(e));
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
        error.emplace();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a generator");
        error.emplace();
    }
}

// ---- what the bodies and their users call

Ref draw(PyObject* it, PyObject* sent) {
    PyObject* r;
    if (sent == Py_None && Py_TYPE(it)->tp_iternext) {
        r = Py_TYPE(it)->tp_iternext(it);
    } else {
        PyObject* args[] = {it, sent};
        r = PyObject_VectorcallMethod(send_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    return iteration_step(r);
}

void raise_from_body(PyError err) {
    if (err.matches(PyExc_StopIteration)) {
        PyObject* cause = err.value();
        Ref rt = check(PyObject_CallOneArg(PyExc_RuntimeError,
                                           Ref::steal(PyUnicode_FromString("generator raised StopIteration")).get()));
        PyException_SetCause(rt.get(), Py_NewRef(cause));
        PyException_SetContext(rt.get(), Py_NewRef(cause));
        throw PyError(std::move(rt));
    }
    throw std::move(err);
}

void start_in_delegation(PyObject* generator) {
    Object* g = self(generator);
    check_not_running(g);
    Running running(g);
    std::optional<PyError> thrown;
    run_body(g, Py_None, thrown, true);
}

PyTypeObject* init_type(const char* dotted_name) {
    if (type_object)
        return type_object;
    static PyType_Spec spec;
    spec.name = dotted_name;
    spec.basicsize = sizeof(Object);
    spec.itemsize = 0;
    spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    spec.slots = slots;
    send_name = intern("send").release();
    type_object = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
    return type_object;
}

namespace detail {

Ref new_generator(PyObject* name, PyObject* qualname, std::unique_ptr<Frame> frame) {
    Object* g = PyObject_GC_New(Object, type_object);
    if (!g)
        raise();
    g->h = Handle{};
    g->frame = frame.release();
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->started = false;
    g->running = false;
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

void attach_body(PyObject* generator, Handle body) noexcept {
    Object* g = self(generator);
    g->h = body;
    g->h.promise().frame = g->frame;
    PyObject_GC_Track(generator);
}

}  // namespace detail
}  // namespace zaradu::gen
