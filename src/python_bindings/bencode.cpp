// bencode: one walk over a tree of Python objects, handing each object and key it meets to the
// ObjectWriter, which writes straight into the result.
#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "common/growable.hpp"
#include "concat.hpp"
#include "functions.hpp"
#include "object_writer.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature bencode_signature{"bencode", {"obj", "decode_utf"}, 1};

// How deep containers may nest. Deeper input, and any container that contains itself, ends in
// RecursionError instead of an unbounded walk.
constexpr std::size_t max_depth = 100'000;
constexpr const char* contains_itself = "bencode: a container contains itself";

bool is_container(PyObject* object) {
    return PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object);
}

// The walk. Containers being written wait on `frames_`, each holding its own reference to its
// container (Python code run meanwhile may drop the caller's), so no depth reaches the C stack.
//
// Python code may run only where the walk holds no borrowed reference: items and values are
// borrowed from their containers while the ObjectWriter writes the exact built-in types, which
// runs none; anything else is held (`held_`, or the frame's key and value) before it is tried
// further, and signals are looked at between children.
class Encoder {
  public:
    explicit Encoder(Flag decode_utf) noexcept : out_(decode_utf) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        for (Frame& frame : frames_)
            frame.release();
        for (const BatchEntry& entry : batch_) {
            Py_XDECREF(entry.key);
            Py_XDECREF(entry.value);
        }
        Py_XDECREF(held_);
    }

    // Writes `root` (borrowed from the caller's arguments) and returns the result, or the first
    // failure in walking order: list order, dictionary order, and within an entry the key before
    // the value.
    CallResult run(PyObject* root) {
        if (walk(root)) return out_.result();
        return fail(out_.take_error());
    }

  private:
    struct Frame {
        Written kind;          // List, Tuple or Dict
        PyObject* container;   // owned
        Py_ssize_t next;       // list, tuple: index of the next item; dict: PyDict_Next position
        Py_ssize_t size;       // its length or size when its walk began
        Py_ssize_t countdown;  // dict: fetches left before it has yielded more entries than it had
        PyObject* key;         // dict: the entry being written, owned while user code may run
        PyObject* value;
        // Dict, free-threaded builds: its entries read ahead in `batch_` start at `batch` and
        // end at `batch_end`; read while the ObjectWriter's epoch was `epoch`; `resume`: the
        // PyDict_Next position after the last entry taken (see next_entry).
        std::size_t batch;
        std::size_t batch_end;
        std::uint64_t epoch;
        Py_ssize_t resume;

        void release() const noexcept {
            Py_DECREF(container);
            Py_XDECREF(key);
            Py_XDECREF(value);
        }
    };

    bool walk(PyObject* object) {
        Written written = Written::NeedsHold;
        for (;;) {
            if (written == Written::NeedsHold) written = visit_held(object);
            if (written == Written::Failed) return false;
            if (written != Written::Done && !open(written, object)) return false;
            Py_CLEAR(held_);
            for (;;) {
                if (frames_.empty()) return true;
                if (!out_.tick()) return false;
                if (!next_child(frames_.back(), object, written)) return false;
                if (object != nullptr) break;
                const Frame done = frames_.pop_back();
                done.release();
                if (!(done.kind == Written::Dict ? out_.close_dict() : out_.close_list()))
                    return false;
            }
        }
    }

    // Holds `object` and tries it against every kind.
    Written visit_held(PyObject* object) {
        // The bound applies to lists, tuples and dicts of every kind, before anything is tried.
        if (frames_.size() == max_depth && is_container(object))
            return out_.failed(too_deep()), Written::Failed;
        if (held_ != object) Py_XSETREF(held_, Py_NewRef(object));
        return out_.value(object, true);
    }

    // Opens a frame for `container` (borrowed, held by the caller or a frame), the `kind` that the
    // ObjectWriter found it to be.
    bool open(Written kind, PyObject* container) {
        const std::size_t depth = frames_.size();
        if (depth == max_depth) return out_.failed(too_deep());
        // Once a walk enters a container that is already open on its path, it repeats itself
        // level after level. Comparing each new container with the one at the largest power of
        // two below its depth finds that within four times the cycle's length (and its distance
        // from the root), instead of writing the cycle's contents over and over down to the depth
        // bound: a cycle costs what its contents cost, a few times.
        if (depth != 0 && frames_[std::bit_floor(depth - 1)].container == container)
            return out_.failed(PyErr::recursion_error(contains_itself));
        const Py_ssize_t size = kind == Written::Dict   ? PyDict_GET_SIZE(container)
                                : kind == Written::List ? PyList_GET_SIZE(container)
                                                        : PyTuple_GET_SIZE(container);
        if (!frames_.push_back({kind, container, 0, size, size, nullptr, nullptr, batch_.size(),
                                batch_.size(), 0, 0}))
            return out_.failed(PyErr::no_memory());
        Py_INCREF(container);
        return kind == Written::Dict ? out_.open_dict() : out_.open_list();
    }

    // Writes the innermost container's children that need no more than a borrowed reference, and
    // sets `child` to the next one that does (borrowed, kept alive by the frame), with what the
    // ObjectWriter made of it, having written its key if it is a dictionary's; or to null when the
    // container is done. Writing runs of scalars here, without a round through the walk, halves the
    // cost of a list of strings or numbers.
    bool next_child(Frame& top, PyObject*& child, Written& written) {
        child = nullptr;
        if (top.kind != Written::Dict) {
            for (;;) {
                const bool owned = owned_items && top.kind == Written::List;
                PyObject* const item = next_item(top);
                if (item == nullptr) return true;
                const Written outcome = out_.value(item, false);
                if (outcome == Written::Done || outcome == Written::Failed) {
                    if (owned) Py_DECREF(item);
                    if (outcome == Written::Failed || !out_.tick()) return false;
                    continue;
                }
                if (owned) Py_XSETREF(held_, item);  // the walk holds it from here
                child = item;
                written = outcome;
                return true;
            }
        }
        for (;;) {
            Py_CLEAR(top.key);
            Py_CLEAR(top.value);
            if (PyDict_GET_SIZE(top.container) != top.size)
                internal_fault("dictionary changed size during iteration");
            if (top.countdown == -1) internal_fault("dictionary keys changed during iteration");
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            const Fetched fetched = next_entry(top, key, value);
            if (fetched == Fetched::End) return true;
            if (fetched == Fetched::Failed) return out_.failed(PyErr::no_memory());
            --top.countdown;
            Written key_written = out_.key(key, false);
            if (key_written == Written::NeedsHold) {
                // Writing this key may run Python code, which may drop the entry from the dict:
                // the frame holds both meanwhile, and the value is handed on held.
                if (top.key == nullptr) {
                    top.key = Py_NewRef(key);
                    top.value = Py_NewRef(value);
                }
                if (out_.key(key, true) == Written::Failed) return false;
                child = value;
                written = Written::NeedsHold;
                return true;
            }
            if (key_written == Written::Failed) return false;
            if (!hand_on(out_.value(value, false), value, child, written)) return false;
            if (child != nullptr) return true;
        }
    }

    // Whether list items come from next_item as references of the walk's own. With the interpreter
    // lock, no other thread runs while the walk reads a list and runs no Python code, so a
    // borrowed item stays valid until the walk holds it; without it (free-threaded builds), another
    // thread may replace and free the item at any moment.
#ifdef Py_GIL_DISABLED
    static constexpr bool owned_items = true;
#else
    static constexpr bool owned_items = false;
#endif

    // The next item of a list or tuple frame (a new reference for a list when owned_items), or
    // null at its end. Items added meanwhile are not visited; a list that shrinks ends early.
    PyObject* next_item(Frame& top) {
        if (top.kind == Written::Tuple)
            return top.next < top.size ? PyTuple_GET_ITEM(top.container, top.next++) : nullptr;
        if constexpr (owned_items) {
            if (top.next >= top.size) return nullptr;
            PyObject* item = PyList_GetItemRef(top.container, top.next);
            if (item == nullptr) {  // the list shrank below this index
                PyErr_Clear();
                top.next = top.size;
                return nullptr;
            }
            ++top.next;
            return item;
        } else {
            if (top.next >= std::min(top.size, PyList_GET_SIZE(top.container))) return nullptr;
            return PyList_GET_ITEM(top.container, top.next++);
        }
    }

    // The next entry of a dict frame, borrowed; End after its last. In free-threaded builds the
    // entries are read under the dict's lock, a batch at a time (taking the lock costs more than
    // reading an entry), each as references of the walk's own kept in `batch_` until its turn,
    // when the frame takes them over (`key`, `value`). Where Python code may have run since the
    // batch was read (the ObjectWriter's epoch moved on), the entries not yet taken are dropped and
    // read again from where the last taken one was, so that the walk sees what the dict holds when
    // it gets there, as it does with the interpreter lock.
    //
    //   batch_: [ ... the frames' below ... | this frame's: entry entry entry ... ]
    //                                         ^ frame.batch (next)  frame.batch_end ^
    //
    // A frame's batch lies above those of the frames below it and is used up before a frame above
    // it is opened again, so the batches stack as the frames do.
    enum class Fetched : unsigned char { Entry, End, Failed };
    Fetched next_entry(Frame& top, PyObject*& key, PyObject*& value) {
        if constexpr (!owned_items) {
            return PyDict_Next(top.container, &top.next, &key, &value) != 0 ? Fetched::Entry
                                                                            : Fetched::End;
        } else {
            if (top.batch != top.batch_end && top.epoch != out_.epoch()) {
                for (std::size_t i = top.batch; i < top.batch_end; ++i) {
                    Py_CLEAR(batch_[i].key);
                    Py_CLEAR(batch_[i].value);
                }
                top.batch_end = top.batch;
                top.next = top.resume;
            }
            if (top.batch == top.batch_end) {
                batch_.truncate(top.batch);
                if (!batch_.reserve_more(entries_per_batch)) return Fetched::Failed;
                Py_BEGIN_CRITICAL_SECTION(top.container);
                for (std::size_t i = 0; i < entries_per_batch; ++i) {
                    PyObject* k = nullptr;
                    PyObject* v = nullptr;
                    if (!PyDict_Next(top.container, &top.next, &k, &v)) break;
                    batch_.push_back_reserved({Py_NewRef(k), Py_NewRef(v), top.next});
                }
                Py_END_CRITICAL_SECTION();
                top.batch_end = batch_.size();
                top.epoch = out_.epoch();
                if (top.batch == top.batch_end) return Fetched::End;
            }
            BatchEntry& entry = batch_[top.batch++];
            top.key = key = std::exchange(entry.key, nullptr);
            top.value = value = std::exchange(entry.value, nullptr);
            top.resume = entry.after;
            return Fetched::Entry;
        }
    }

    // What to do with a child that the ObjectWriter was given: nothing more once written (but look
    // at signals, now that nothing borrowed is held), else hand it on to the walk.
    bool hand_on(Written outcome, PyObject* object, PyObject*& child, Written& written) {
        if (outcome == Written::Failed) return false;
        if (outcome == Written::Done) return out_.tick();
        child = object;
        written = outcome;
        return true;
    }

    // Called at the depth bound.
    PyErr too_deep() {
        // A container that appears twice on the path is the one way a finite graph nests without
        // end.
        Growable<PyObject*> path;
        if (path.reserve_more(frames_.size())) {
            for (const Frame& frame : frames_)
                path.push_back_reserved(frame.container);
            std::sort(path.begin(), path.end());
            if (std::adjacent_find(path.begin(), path.end()) != path.end())
                return PyErr::recursion_error(contains_itself);
        }
        return PyErr::recursion_error(concat(
            {"bencode: containers nested deeper than ", std::to_string(max_depth), " levels"}));
    }

    static constexpr std::size_t entries_per_batch = 16;

    ObjectWriter out_;
    Growable<Frame, 8> frames_;  // the containers being written, innermost last
    // Free-threaded builds: dict entries read ahead, each with the PyDict_Next position after it.
    struct BatchEntry {
        PyObject* key;  // owned, or null once taken
        PyObject* value;
        Py_ssize_t after;
    };
    Growable<BatchEntry> batch_;
    PyObject* held_ = nullptr;  // the object being visited, owned while Python code may run
};

}  // namespace

CallResult bencode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bencode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());
    Encoder encoder(decode_utf.value());
    return encoder.run(slots[0]);
}

}  // namespace korvane::python
