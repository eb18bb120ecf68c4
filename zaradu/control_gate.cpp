// Controlled-gate decomposition: extend_control_gate, doing what `extend_control_gate` of
// tests/support/macro_reference.py does.
#include "macro_module.hpp"

#include <vector>

namespace zaradu::macro {
namespace {

// The constants of extend_control_gate's two import statements, made at the first call and
// kept for the process.
loader::ImportConstants g_import_seq2mat;
loader::ImportConstants g_import_matricies;

}  // namespace

// Splits a controlled gate ((_, inner), (c, t)) into a list of (gate, qubits) statements: CZ or
// Cnot directly for the strings Z and X, otherwise by turning inner into a matrix, reading four
// angles from it and emitting u3, Cnot and Rz statements built from them.
Ref control_gate(Globals& g, PyObject* st) {
    std::vector<Ref> imported;
    loader::import_from("ravex", {"seq2mat"}, 0, &imported, &g_import_seq2mat);
    // Both imports append to the same vector, so seq2mat is at index 0 and U and Unitary2Angles
    // follow at 1 and 2.
    loader::import_from("ravex.matricies", {"U", "Unitary2Angles"}, 0, &imported, &g_import_matricies);
    PyObject* seq2mat = imported[0].get();
    PyObject* unitary2angles = imported[2].get();

    // st must unpack into exactly two items, and its first item into two again; only the second of
    // that pair, the inner gate, is used.
    auto outer = unpack<2>(st);
    auto gate_pair = unpack<2>(outer[0].get());
    PyObject* inner = gate_pair[1].get();
    PyObject* qubits = outer[1].get();

    // Only a str equal to Z or X takes the short path; any other str, or a non-str gate, goes on
    // to the general decomposition below.
    if (is_instance(inner, reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
        if (equals(inner, constants.Z))
            return list({tuple({constants.CZ, qubits}).get()});
        if (equals(inner, constants.X))
            return list({tuple({constants.Cnot, qubits}).get()});
    }
    // The general path needs exactly two qubits, control first and target second.
    auto ct = unpack<2>(qubits);
    PyObject* c = ct[0].get();
    PyObject* t = ct[1].get();
    // A one-statement program [(inner, 0)] lets seq2mat produce the matrix of the inner gate on
    // qubit 0 alone.
    Ref prog = list({tuple({inner, constants.int0}).get()});
    Ref unitary = call(seq2mat, {prog.get()});
    Ref angles_obj = call(unitary2angles, {unitary.get()});
    // Unitary2Angles must return exactly four values, read as theta, phi, lam and delta.
    auto angles = unpack<4>(angles_obj.get());
    PyObject* theta = angles[0].get();
    PyObject* phi = angles[1].get();
    PyObject* lam = angles[2].get();
    PyObject* delta = angles[3].get();

    Ref cosf = g.get(Name::cos);
    Ref sum = num(PyNumber_Add(phi, lam));
    Ref c_ = call(cosf.get(), {sum.get()});
    Ref shifted = num(PyNumber_Add(c_.get(), constants.int1));
    Ref dist = num(PyNumber_Absolute(shifted.get()));
    // near is true when cos(phi + lam) is within eps of -1; for example phi = lam = pi/2 gives
    // cos(pi) = -1, dist = 0 and near = true.
    Ref lt = check(PyObject_RichCompare(dist.get(), constants.eps, Py_LT));
    bool near = check(PyObject_IsTrue(lt.get())) != 0;

    // The parameters are computed in the order they are written, each operand as it comes
    // (the module's `pi` looked up where it is used), then the statements are built.
    auto half = [](PyObject* x) { return num(PyNumber_TrueDivide(x, constants.int2)); };
    auto pi_half = [&] {
        Ref pi = g.get(Name::pi);
        return half(pi.get());
    };
    // The near case uses a single Cnot: u3 and Rz statements act on the target only, and delta is
    // shifted by pi/2.
    if (near) {
        Ref p1;  // pi/2 - theta/2
        {
            Ref a = pi_half();
            Ref b = half(theta);
            p1 = num(PyNumber_Subtract(a.get(), b.get()));
        }
        Ref p3 = num(PyNumber_Negative(phi));  // -phi
        Ref s1 = tuple({tuple({constants.u3, p1.get(), constants.int0, p3.get()}).get(), t});
        Ref s2 = tuple({constants.Cnot, tuple({c, t}).get()});
        Ref q1;  // theta/2 - pi/2
        {
            Ref a = half(theta);
            Ref b = pi_half();
            q1 = num(PyNumber_Subtract(a.get(), b.get()));
        }
        Ref s3 = tuple({tuple({constants.u3, q1.get(), phi, constants.int0}).get(), t});
        Ref r;  // delta - pi/2
        {
            Ref b = pi_half();
            r = num(PyNumber_Subtract(delta, b.get()));
        }
        Ref s4 = tuple({tuple({constants.Rz, r.get()}).get(), t});
        return list({s1.get(), s2.get(), s3.get(), s4.get()});
    }
    // The general case uses two Cnots around u3 statements on the target, and ends with Rz(delta)
    // on the control.
    Ref h1 = half(theta);  // theta/2
    Ref s1 = tuple({tuple({constants.u3, h1.get(), constants.int0, lam}).get(), t});
    Ref s2 = tuple({constants.Cnot, tuple({c, t}).get()});
    Ref h2;  // -theta/2
    {
        Ref neg = num(PyNumber_Negative(theta));
        h2 = half(neg.get());
    }
    Ref h3;  // -(phi + lam)/2
    {
        Ref sum2 = num(PyNumber_Add(phi, lam));
        Ref neg = num(PyNumber_Negative(sum2.get()));
        h3 = half(neg.get());
    }
    Ref s3 = tuple({tuple({constants.u3, h2.get(), h3.get(), constants.int0}).get(), t});
    Ref s4 = tuple({constants.Cnot, tuple({c, t}).get()});
    Ref h4;  // (phi - lam)/2
    {
        Ref diff = num(PyNumber_Subtract(phi, lam));
        h4 = half(diff.get());
    }
    Ref s5 = tuple({tuple({constants.u3, constants.int0, constants.int0, h4.get()}).get(), t});
    Ref s6 = tuple({tuple({constants.Rz, delta}).get(), c});
    return list({s1.get(), s2.get(), s3.get(), s4.get(), s5.get(), s6.get()});
}

// Binds the two declared arguments and hands only st to control_gate, with the calling module's
// namespace as g.
Ref impl_extend_control_gate(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    auto a = bind<2>(def_extend_control_gate.signature, args, nargsf, kwnames);
    Globals g(module);
    return control_gate(g, a[0]);
}
FunctionDef def_extend_control_gate{{"extend_control_gate", {"st", "scope"}, 2}, entry<impl_extend_control_gate>};

}  // namespace zaradu::macro
