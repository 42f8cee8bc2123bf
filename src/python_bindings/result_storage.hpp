// ResultStorage: where bencode writes its output, which becomes the result bytes object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

#include "bencode/writer.hpp"
#include "compat.hpp"

namespace korvane::python {

// Small outputs (a DHT message, a tracker reply) are written into a buffer of its own and copied
// once into a bytes object of their exact size. Past that, the bytes object that will be the
// result is the storage itself, grown as needed (realloc, which moves large blocks without
// copying): every byte of a large output, a torrent's pieces string included, is copied once.
//
// A result whose room is at most an eighth too large keeps that room instead of giving it back.
// Shrinking it would make the block that is freed with the result smaller than the one the next
// call asks for, and glibc serves a request larger than any block freed so far with fresh pages
// from the kernel: encoding one large torrent after another would fault in every page of every
// result. (Python's lists keep up to an eighth of spare room too.)
class ResultStorage {
  public:
    ResultStorage() noexcept = default;
    ResultStorage(const ResultStorage&) = delete;
    ResultStorage& operator=(const ResultStorage&) = delete;
    ~ResultStorage() { Py_XDECREF(bytes_); }

    char* data() noexcept { return bytes_ != nullptr ? PyBytes_AS_STRING(bytes_) : local_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // The writer's growth. On failure the interpreter's MemoryError is pending and the storage,
    // with what was written, is gone: the writer must not be used again.
    char* grow(std::size_t used, std::size_t wanted) noexcept {
        // Twice the room, or an eighth more than one large string needs: a torrent's pieces
        // string arrives early, and growing again for the few fields after it would copy it all.
        std::size_t capacity = capacity_ * 2;
        if (capacity < wanted) capacity = wanted + wanted / 8;
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) capacity = wanted;
        if (wanted > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (bytes_ == nullptr) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
            if (bytes_ == nullptr) return nullptr;
            std::memcpy(PyBytes_AS_STRING(bytes_), local_, used);
        } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(capacity)) < 0) {
            return nullptr;  // the resize freed the object
        }
        capacity_ = capacity;
        return PyBytes_AS_STRING(bytes_);
    }

    // Between pieces of the writer's long work: the interpreter's signal handlers run. False, with
    // the exception of one that raised pending, to stop.
    bool tick() noexcept { return check_signals() == 0; }

    // The first `size` bytes written, as the result (a new reference), or null with the
    // interpreter's exception pending.
    PyObject* take(std::size_t size) noexcept {
        const auto length = static_cast<Py_ssize_t>(size);
        if (bytes_ == nullptr) return PyBytes_FromStringAndSize(local_, length);
        if (!fit(bytes_, capacity_, size)) return nullptr;  // the resize freed the object
        PyObject* result = bytes_;
        bytes_ = nullptr;
        return result;
    }

    // The writer's output with its reordered dictionaries put in order, as the result; null with
    // the interpreter's exception pending when memory ran out or a signal handler raised.
    template <class Writer>
    PyObject* assemble(Writer& writer) noexcept {
        PyObject* result =
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(writer.size()));
        if (result == nullptr) return nullptr;
        auto size = writer.assemble_into(PyBytes_AS_STRING(result));
        if (!size) {
            Py_DECREF(result);
            // Stopped by `tick`, whose exception is pending then.
            return std::holds_alternative<OutOfMemory>(size.error()) ? PyErr_NoMemory() : nullptr;
        }
        if (!fit(result, writer.size(), size.value())) return nullptr;
        return result;
    }

  private:
    // Makes `bytes`, a bytes object of `capacity` bytes that nothing else has seen yet, hold its
    // first `size`: in place when the spare room is at most an eighth (a bytes object needs room
    // for at least its size and a NUL, not exactly that), by a shrinking realloc otherwise. On
    // failure `bytes` is freed and null, with MemoryError pending.
    static bool fit(PyObject*& bytes, std::size_t capacity, std::size_t size) noexcept {
        if (capacity - size <= capacity / 8) {
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(bytes), static_cast<Py_ssize_t>(size));
            PyBytes_AS_STRING(bytes)[size] = '\0';
            return true;
        }
        return _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) == 0;
    }

    static constexpr std::size_t local_size = 2048;

    char local_[local_size];
    PyObject* bytes_ = nullptr;  // owned, once the output outgrows `local_`
    std::size_t capacity_ = local_size;
};

}  // namespace korvane::python
