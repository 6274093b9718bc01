// Records of the floor peer that the native caller reads.
#pragma once

#include <Python.h>

#include <cstdint>

struct FloorTaskObject {
    PyObject_HEAD
    int32_t data;
};

// Published as a capsule (no name) under "__floor_vtable__" in the floor types' dicts.
struct FloorMethodTable {
    int32_t (*run)(FloorTaskObject* self);
};
