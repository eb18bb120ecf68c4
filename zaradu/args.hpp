// Binding of call arguments to positional-or-keyword parameters (optionally followed by a
// catch-all **kwargs), with the interpreter's own TypeErrors, for the functions of both
// modules.
#pragma once

#include "capi.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

namespace zaradu::args {

// A parameter list as the binder sees it. What a function can have replaced while its
// arguments are bound (a keyword's __eq__ runs the program's code) is given by where the
// function keeps it and read when it is used, as the interpreter reads a function's fields.
struct Params {
    PyObject* const* shown;     // where the function's name in messages (a str) is kept
    PyObject* names;            // tuple of the parameter names (interned str), never replaced
    Py_ssize_t required;        // without `defaults`: the leading parameters without a default
    PyObject* const* defaults;  // or where the function keeps its defaults (a tuple, or None)
    bool varkw;                 // a catch-all for unmatched keywords follows
};

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
inline Ref format_names(PyObject* names) {
    Py_ssize_t n = PyList_GET_SIZE(names);
    Ref out = check(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* sep = "";
        if (i > 0)
            sep = (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out = check(PyUnicode_FromFormat("%U%s%R", out.get(), sep, PyList_GET_ITEM(names, i)));
    }
    return out;
}

// Binds a vectorcall's arguments to `slots` (borrowed references; null where a parameter
// with a default was not given and no defaults tuple fills it) and collects unmatched
// keywords into `*varkw` when the parameters end in a catch-all. Errors come in the
// interpreter's order: keyword errors, then too many positional arguments, then missing
// ones. A function's defaults are read after the keywords are matched, and `*defaults`
// holds the tuple that the slots borrow from; as for a Python function, a defaults tuple
// longer than the parameter list gives its last values.
inline void bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                 Ref* varkw, Ref* defaults = nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(p.names);
    for (Py_ssize_t i = 0; i < n; ++i)
        slots[i] = i < nargs ? args[i] : nullptr;
    if (p.varkw)
        *varkw = check(PyDict_New());

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", *p.shown);
            raise();
        }
        Py_ssize_t idx = -1;
        for (Py_ssize_t i = 0; i < n && idx < 0; ++i)
            if (PyTuple_GET_ITEM(p.names, i) == key)
                idx = i;
        for (Py_ssize_t i = 0; i < n && idx < 0; ++i) {
            int eq = check(PyObject_RichCompareBool(key, PyTuple_GET_ITEM(p.names, i), Py_EQ));
            if (eq)
                idx = i;
        }
        if (idx < 0) {
            if (!p.varkw) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", *p.shown, key);
                raise();
            }
            check(PyDict_SetItem(varkw->get(), key, value));
            continue;
        }
        if (slots[idx] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", *p.shown, key);
            raise();
        }
        slots[idx] = value;
    }

    Ref defs;
    Py_ssize_t ndefaults = n - p.required;
    if (p.defaults) {
        defs = Ref::borrow(*p.defaults);
        ndefaults = PyTuple_Check(defs.get()) ? PyTuple_GET_SIZE(defs.get()) : 0;
    }
    if (nargs > n) {
        Ref sig = ndefaults > 0 ? check(PyUnicode_FromFormat("from %zd to %zd", n - ndefaults, n))
                                : check(PyUnicode_FromFormat("%zd", n));
        bool plural = ndefaults > 0 || n != 1;
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", *p.shown, sig.get(),
                     plural ? "s" : "", nargs, nargs == 1 ? "was" : "were");
        raise();
    }

    const Py_ssize_t first_default = n - ndefaults;  // negative for a defaults tuple longer than the parameters
    Ref missing;
    for (Py_ssize_t i = nargs; i < first_default; ++i) {
        if (slots[i] != nullptr)
            continue;
        if (!missing)
            missing = check(PyList_New(0));
        check(PyList_Append(missing.get(), PyTuple_GET_ITEM(p.names, i)));
    }
    if (missing) {
        Py_ssize_t m = PyList_GET_SIZE(missing.get());
        Ref names = format_names(missing.get());
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", *p.shown, m,
                     m == 1 ? "" : "s", names.get());
        raise();
    }
    if (ndefaults > 0 && defs) {
        for (Py_ssize_t i = nargs > first_default ? nargs : first_default; i < n; ++i)
            if (slots[i] == nullptr)
                slots[i] = PyTuple_GET_ITEM(defs.get(), i - first_default);
        *defaults = std::move(defs);
    }
}

// A function's parameter list, written once: positional-or-keyword names, the first
// `required` of them without a default, and optionally the name of a catch-all for other
// keywords. The binder matches calls against it; `text_signature` gives the text that
// `inspect.signature` reads from a builtin's doc, where the optional parameters default to
// None.
class Signature {
public:
    Signature(const char* name, std::initializer_list<const char*> params, Py_ssize_t required,
              const char* varkw = nullptr)
        : name_(name), params_(params), required_(required), varkw_(varkw) {}
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* name() const noexcept { return name_; }
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(params_.size()); }
    Py_ssize_t required() const noexcept { return required_; }
    const char* varkw() const noexcept { return varkw_; }

    // The parameter names: an interned tuple, made once and kept for the process.
    PyObject* names() {
        if (!names_)
            names_ = intern_tuple(params_).release();
        return names_;
    }

    // "name(a, b, c=None)\n--\n\n", made once and kept for the process.
    const char* text_signature() {
        if (text_.empty()) {
            std::string t = std::string(name_) + "(";
            for (size_t i = 0; i < params_.size(); ++i) {
                t += i ? ", " : "";
                t += params_[i];
                if (static_cast<Py_ssize_t>(i) >= required_)
                    t += "=None";
            }
            if (varkw_)
                t += std::string(params_.empty() ? "**" : ", **") + varkw_;
            text_ = t + ")\n--\n\n";
        }
        return text_.c_str();
    }

    // The binder's view of a function that keeps nothing of its parameter list elsewhere.
    const Params& params() {
        if (!params_view_.names) {
            shown_ = intern(name_).release();  // kept for the process, as `names` is
            params_view_ = Params{&shown_, names(), required_, nullptr, varkw_ != nullptr};
        }
        return params_view_;
    }

private:
    const char* name_;
    std::vector<const char*> params_;
    Py_ssize_t required_;
    const char* varkw_;
    PyObject* names_ = nullptr;
    PyObject* shown_ = nullptr;
    std::string text_;
    Params params_view_{};
};

// The arguments of a call of a function with the N parameters of `sig` and no catch-all,
// the optional ones None where not given.
template <size_t N>
std::array<PyObject*, N> bind(Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    bind(sig.params(), args, PyVectorcall_NARGS(nargsf), kwnames, out.data(), nullptr);
    for (size_t j = static_cast<size_t>(sig.required()); j < N; ++j)
        if (!out[j])
            out[j] = Py_None;
    return out;
}

}  // namespace zaradu::args
