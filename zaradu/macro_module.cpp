// zaradu.macro: macro expansion, controlled-gate decomposition and virtual-Z reduction
// of ravex statement streams. This file holds the module's process-wide state, its
// top-level statements and the function table; the loader runs the create and execute
// steps, and the functions themselves live in expansion.cpp, control_gate.cpp and
// virtual_z.cpp.
#include "generator.hpp"
#include "macro_module.hpp"

#include <utility>

namespace zaradu::macro {

// ---------------------------------------------------------------------------------------
// Process-wide storage: the module's record, its constants, its own functions and what it
// knows of NumPy.

namespace {
loader::Record g_record;
bool g_constants_ready = false;
}  // namespace

Constants constants{};
OwnFunctions own_functions;
NumpyFloat g_numpy;
ProcessRef g_builtins;

namespace {

PyObject* keep(Ref r) { return r.release(); }

void make_constants() {
    if (g_constants_ready)
        return;
    static constexpr const char* global_texts[] = {
#define ZARADU_NAME_TEXT(n) #n,
        ZARADU_MACRO_GLOBALS(ZARADU_NAME_TEXT)
#undef ZARADU_NAME_TEXT
    };
    static_assert(std::size(global_texts) == static_cast<size_t>(Name::count));
    for (size_t i = 0; i < std::size(global_texts); ++i)
        constants.global_names[i] = keep(intern(global_texts[i]));
#define ZARADU_STRING_MAKE(field, text) constants.field = keep(intern(text));
    ZARADU_MACRO_STRINGS(ZARADU_STRING_MAKE)
#undef ZARADU_STRING_MAKE
    constants.int0 = keep(check(PyLong_FromLong(0)));
    constants.int1 = keep(check(PyLong_FromLong(1)));
    constants.int2 = keep(check(PyLong_FromLong(2)));
    constants.eps = keep(check(PyFloat_FromDouble(1e-15)));
    constants.slice_from1 = keep(check(PySlice_New(constants.int1, nullptr, nullptr)));
    Ref minus1 = check(PyLong_FromLong(-1));
    constants.slice_rev = keep(check(PySlice_New(nullptr, nullptr, minus1.get())));
    constants.empty_tuple = keep(check(PyTuple_New(0)));
    auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    auto* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    constants.str_int = keep(check(PyTuple_Pack(2, str_type, int_type)));
    constants.int_str = keep(check(PyTuple_Pack(2, int_type, str_type)));
    gen::init_type("zaradu.macro.generator");
    g_constants_ready = true;
}

}  // namespace

#if ZARADU_DICT_WATCH
DictWatch g_dict_watch;

namespace {
// Brings what is known of `dict` up to date before it changes.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    DictWatch& w = g_dict_watch;
    ++w.events;
    if (dict == w.ns) {
        for (PyObject*& v : w.values)
            v = nullptr;
        if (event == PyDict_EVENT_DEALLOCATED)
            w.ns = nullptr;
    }
    w.changing(event, dict, key);
    return 0;
}
}  // namespace

void DictWatch::changing(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    auto it = keys.find(dict);
    if (it == keys.end())
        return;
    if (event == PyDict_EVENT_DEALLOCATED) {
        keys.erase(it);  // its users see the serial gone
        return;
    }
    // A str key stored, or a key removed, leaves a dict of str keys one still.
    Keys::State& state = it->second.state;
    const bool stays = state == Keys::State::all_str &&
                       (((event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED) && key &&
                         PyUnicode_CheckExact(key)) ||
                        event == PyDict_EVENT_DELETED);
    if (!stays)
        state = Keys::State::unknown;
}

bool DictWatch::watch(PyObject* dict) {
    if (unavailable)
        return false;
    if (id < 0) {
        id = PyDict_AddWatcher(on_dict_event);
        if (id < 0) {
            PyErr_Clear();
            unavailable = true;
            return false;
        }
    }
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

void DictWatch::unwatch(PyObject* dict) {
    if (id < 0 || !dict || dict == ns || keys.count(dict))
        return;
    if (PyDict_Unwatch(id, dict) < 0)
        PyErr_Clear();
}

DictWatch::Keys* DictWatch::use(PyObject* dict) {
    auto it = keys.find(dict);
    if (it == keys.end()) {
        if (!watch(dict))
            return nullptr;
        it = keys.emplace(dict, Keys{Keys::State::unknown, ++serials, 0}).first;
    }
    ++it->second.users;
    return &it->second;
}

void DictWatch::release(PyObject* dict, uint64_t serial) noexcept {
    auto it = keys.find(dict);
    if (it == keys.end() || it->second.serial != serial || --it->second.users > 0)
        return;
    keys.erase(it);
    unwatch(dict);
}

// Watches the namespace of the module being loaded, in place of any earlier one.
void watch_namespace(PyObject* module) {
    DictWatch& w = g_dict_watch;
    PyObject* dict = PyModule_GetDict(module);
    if (w.ns == dict)
        return;
    PyObject* old = std::exchange(w.ns, nullptr);
    for (PyObject*& v : w.values)
        v = nullptr;
    w.unwatch(old);
    if (w.watch(dict))
        w.ns = dict;
}
#else
void watch_namespace(PyObject*) {}
#endif

#if ZARADU_DICT_VERSION || ZARADU_DICT_WATCH
namespace {
bool all_str_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}
}  // namespace

bool StrKeys::learn(PyObject* dict) {
#if ZARADU_DICT_VERSION
    all_ = all_str_keys(dict);
    tag_ = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;  // versions are unique among all dicts
    return all_;
#else
    // What is known of the dict is its own while the watcher sees its changes; this user
    // holds on to it until it asks of another dict.
    DictWatch& w = g_dict_watch;
    auto it = w.keys.find(dict);
    DictWatch::Keys* k = it != w.keys.end() && dict == dict_ && it->second.serial == serial_ ? &it->second : nullptr;
    if (!k) {
        if (dict_)
            w.release(std::exchange(dict_, nullptr), serial_);
        k = w.use(dict);
        if (!k)
            return all_ = false;  // not watched: nothing is known, the lookups are made as written
        dict_ = dict;
        serial_ = k->serial;
    }
    if (k->state == DictWatch::Keys::State::unknown)
        k->state = all_str_keys(dict) ? DictWatch::Keys::State::all_str : DictWatch::Keys::State::other;
    events_ = w.events;
    return all_ = k->state == DictWatch::Keys::State::all_str;
#endif
}
#endif

Ref Globals::find(Name n) {
    PyObject* name = name_str(n);
#if ZARADU_DICT_VERSION
    // The version is read before the lookup: should the lookup itself change the
    // namespace, the value is looked up again at the next read.
    const uint64_t tag = version();
    if (Ref v = dict_get(dict_, name)) {
        slots_[static_cast<size_t>(n)] = Slot{tag, v.get()};
        return v;
    }
#elif ZARADU_DICT_WATCH
    DictWatch& w = g_dict_watch;
    if (w.ns == dict_) {
        // Kept only if the lookup itself changed nothing that is watched.
        const uint64_t events = w.events;
        if (Ref v = dict_get(dict_, name)) {
            if (w.events == events && w.ns == dict_)
                w.values[static_cast<size_t>(n)] = v.get();
            return v;
        }
    }
#endif
    return loader::global(dict_, g_builtins.get(), name);
}

namespace {
// ---------------------------------------------------------------------------------------
// The top-level statements.

// Binds the function's name in the module namespace to a new function object. Its doc
// holds only its text signature, so `__doc__` is None while `inspect.signature` sees its
// positional-or-keyword parameters.
Ref define(PyObject* module, FunctionDef& def) {
    def.method = PyMethodDef{def.signature.name(),
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                             METH_FASTCALL | METH_KEYWORDS, def.signature.text_signature()};
    Ref fn = check(PyCFunction_NewEx(&def.method, module, constants.module_name));
    check(PyObject_SetAttrString(module, def.method.ml_name, fn.get()));
    return fn;
}

// What the native phase arithmetic needs of NumPy: its `mod` and its float64 type.
void note_numpy(PyObject* numpy, PyObject* mod) {
    g_numpy.mod.set(Ref::borrow(mod));
    PyObject* f64 = PyObject_GetAttrString(numpy, "float64");
    if (!f64) {
        PyErr_Clear();
        return;
    }
    Ref f = Ref::steal(f64);
    if (!PyType_Check(f.get()))
        return;
    auto* tp = reinterpret_cast<PyTypeObject*>(f.get());
    Py_XSETREF(g_numpy.float64, reinterpret_cast<PyTypeObject*>(f.release()));
    g_numpy.layout_ok = PyType_IsSubtype(tp, &PyFloat_Type) && tp->tp_basicsize == PyFloat_Type.tp_basicsize &&
                        tp->tp_itemsize == 0 && tp->tp_alloc != nullptr;
}

void run_top_level(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    g_builtins.set(loader::builtins_of(globals));
    watch_namespace(module);
    loader::import_into(globals, "collections", 0, {"defaultdict"});
    Ref numpy = loader::import_into(globals, "numpy", 0, {"cos", "mod", "pi"});
    note_numpy(numpy.get(), global(module, Name::mod).get());
    loader::import_into(globals, "base", 1, {"RavexError", "head"});

    own_functions._lookup.set(define(module, def__lookup));
    own_functions.lookup.set(define(module, def_lookup));
    own_functions.define_macro.set(define(module, def_define_macro));
    own_functions.call_macro.set(define(module, def_call_macro));
    own_functions.extend_control_gate.set(define(module, def_extend_control_gate));
    own_functions.extend_macro.set(define(module, def_extend_macro));

    Ref rules = check(PyDict_New());
    check(PyObject_SetAttr(module, name_str(Name::_VZ_rules), rules.get()));

    define(module, def_add_VZ_rule);
    define(module, def_remove_VZ_rule);
    own_functions.vz_p.set(define(module, def_VZ_P));
    own_functions.vz_rf.set(define(module, def_VZ_rfUnitary));
    own_functions.vz_clear.set(define(module, def_VZ_clear));
    own_functions.vz_ex.set(define(module, def_VZ_exchangable));
    own_functions.vz_swap.set(define(module, def_VZ_swap));

    const std::pair<const char*, const ProcessRef&> registrations[] = {
        {"P", own_functions.vz_p},      {"rfUnitary", own_functions.vz_rf}, {"Reset", own_functions.vz_clear}, {"Measure", own_functions.vz_clear},
        {"CZ", own_functions.vz_ex},    {"I", own_functions.vz_ex},         {"Barrier", own_functions.vz_ex},  {"Delay", own_functions.vz_ex},
        {"iSWAP", own_functions.vz_swap}, {"SWAP", own_functions.vz_swap},
    };
    for (const auto& [gate_name, rule] : registrations) {
        Ref add = global(module, Name::add_VZ_rule);
        call(add.get(), {intern(gate_name).get(), rule.get()});
    }

    own_functions.exchange.set(define(module, def_exchange));
    define(module, def_reduce);

    Ref test = check(PyDict_New());
    check(PyObject_SetAttrString(module, "__test__", test.get()));
}

constexpr loader::Module kModule{"zaradu.macro", "macro", &g_record, make_constants, run_top_level};

}  // namespace
}  // namespace zaradu::macro

PyMODINIT_FUNC PyInit_macro(void) { return PyModuleDef_Init(zaradu::loader::definition<zaradu::macro::kModule>()); }
