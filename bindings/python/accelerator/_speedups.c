/*
 * The Python package's accelerator: turns an array of nodra_frame, as nodra_receive() fills it,
 * into a list of nodra.Frame in one call. The package falls back to the same conversion in
 * ctypes where this module is missing. Built on the stable ABI (Python 3.8 and later), so one
 * file serves every CPython 3 of the platform.
 */
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <nodra/nodra.h>

/* Dotted addresses by number: senders are few, and each frame names one. */
#define LONGEST_NAMES 4096

static PyObject *dotted(PyObject *names, uint32_t address) {
    PyObject *key = PyLong_FromUnsignedLong(address);
    if (key == NULL) {
        return NULL;
    }
    PyObject *name = PyDict_GetItemWithError(names, key); /* borrowed */
    if (name != NULL) {
        Py_INCREF(name);
    } else if (!PyErr_Occurred()) {
        name = PyUnicode_FromFormat("%u.%u.%u.%u", (unsigned)(address >> 24),
                                    (unsigned)(address >> 16 & 0xFF),
                                    (unsigned)(address >> 8 & 0xFF), (unsigned)(address & 0xFF));
        if (name != NULL && PyDict_Size(names) >= LONGEST_NAMES) {
            PyDict_Clear(names);
        }
        if (name != NULL && PyDict_SetItem(names, key, name) < 0) {
            Py_CLEAR(name);
        }
    }
    Py_DECREF(key);
    return name;
}

/* An instance of the named tuple type with these four items, whose references it takes. As
 * tuple.__new__(type, items) makes it, without the call. */
static PyObject *new_frame(PyTypeObject *type, PyObject *items[4]) {
    PyObject *frame = PyType_GenericAlloc(type, 4);
    for (int i = 0; i < 4; ++i) {
        if (frame == NULL || items[i] == NULL) {
            for (int j = i; j < 4; ++j) {
                Py_XDECREF(items[j]);
            }
            Py_XDECREF(frame);
            return NULL;
        }
        if (PyTuple_SetItem(frame, i, items[i]) < 0) { /* takes the reference */
            for (int j = i + 1; j < 4; ++j) {
                Py_XDECREF(items[j]);
            }
            Py_DECREF(frame);
            return NULL;
        }
    }
    return frame;
}

static PyObject *frame_of(const nodra_frame *native, PyObject *local, PyTypeObject *type,
                          PyObject *names, PyObject **last_name, uint32_t *last_address) {
    if (*last_name == NULL || *last_address != native->source_ip) {
        Py_XDECREF(*last_name);
        *last_name = dotted(names, native->source_ip);
        *last_address = native->source_ip;
        if (*last_name == NULL) {
            return NULL;
        }
    }
    PyObject *source = PyTuple_New(2);
    PyObject *port = PyLong_FromLong(native->source_port);
    if (source == NULL || port == NULL) {
        Py_XDECREF(source);
        Py_XDECREF(port);
        return NULL;
    }
    Py_INCREF(*last_name);
    PyTuple_SetItem(source, 0, *last_name);
    PyTuple_SetItem(source, 1, port);
    /* An empty payload's pointer may be NULL. */
    const char *payload = native->length != 0 ? (const char *)native->payload : "";
    Py_INCREF(local);
    PyObject *items[4] = {
        PyLong_FromLong(native->command),
        PyBytes_FromStringAndSize(payload, (Py_ssize_t)native->length),
        local,
        source,
    };
    return new_frame(type, items);
}

PyDoc_STRVAR(frames_doc,
             "frames(address, count, local, frame_type, names) -> list\n\n"
             "The frames of the nodra_frame array at address, made as frame_type(command, "
             "payload copy, local, (dotted sender, port)); names caches the dotted senders.");

static PyObject *frames(PyObject *module, PyObject *arguments) {
    (void)module;
    PyObject *address, *local, *type, *names;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(arguments, "OnUOO!:frames", &address, &count, &local, &type,
                          &PyDict_Type, &names)) {
        return NULL;
    }
    if (!PyType_Check(type) || !PyType_IsSubtype((PyTypeObject *)type, &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "frame_type must be a tuple type");
        return NULL;
    }
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must not be negative");
        return NULL;
    }
    const nodra_frame *natives = PyLong_AsVoidPtr(address);
    if (natives == NULL && PyErr_Occurred()) {
        return NULL;
    }
    PyObject *list = PyList_New(count);
    if (list == NULL) {
        return NULL;
    }
    PyObject *last_name = NULL;
    uint32_t last_address = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *frame = frame_of(&natives[i], local, (PyTypeObject *)type, names, &last_name,
                                   &last_address);
        if (frame == NULL) {
            Py_XDECREF(last_name);
            Py_DECREF(list);
            return NULL;
        }
        PyList_SetItem(list, i, frame);
    }
    Py_XDECREF(last_name);
    return list;
}

static PyMethodDef methods[] = {
    {"frames", frames, METH_VARARGS, frames_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_speedups", "The nodra package's accelerator.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) { return PyModule_Create(&module); }
