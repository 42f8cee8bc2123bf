// ObjectCell: a one-time cell holding one strong reference for the life of the process, with
// threads that find a creation running waiting for it. After a failed creation the cell is empty
// again and the next thread tries anew.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/result.hpp"
#include "owned_ref.hpp"
#include "py_err.hpp"

namespace korvane::python {

class ObjectCell {
  public:
    // The stored object, borrowed, or null while the cell is not complete. Takes no lock.
    PyObject* get() const noexcept {
        return state_.load(std::memory_order_acquire) == State::Complete ? object_.get() : nullptr;
    }

    // Returns the stored object (borrowed), running `create` (-> Result<OwnedRef, PyErr>) first if
    // no thread has completed the cell yet. Only one thread creates at a time; the others wait
    // here, so a caller that holds the interpreter lock must not wait on a cell whose creation
    // needs it (the module cell detaches first). Fails with this thread's own creation error; the
    // cell is then incomplete again, also when `create` throws.
    template <class Create>
    Result<PyObject*, PyErr> get_or_create(Create&& create) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const State state = state_.load(std::memory_order_relaxed);
            if (state == State::Complete) return object_.get();
            if (state == State::Incomplete) break;
            finished_.wait(lock);
        }
        state_.store(State::Running, std::memory_order_relaxed);
        lock.unlock();

        struct Reopen {  // on failure or unwinding: back to incomplete, and wake the waiters
            ObjectCell& cell;
            bool armed = true;
            ~Reopen() {
                if (!armed) return;
                {
                    std::lock_guard guard(cell.mutex_);
                    cell.state_.store(State::Incomplete, std::memory_order_relaxed);
                }
                cell.finished_.notify_all();
            }
        } reopen{*this};

        Result<OwnedRef, PyErr> created = create();
        if (!created) return fail(std::move(created).error());
        reopen.armed = false;
        {
            std::lock_guard guard(mutex_);
            object_ = std::move(created).value();
            state_.store(State::Complete, std::memory_order_release);
        }
        finished_.notify_all();
        return object_.get();
    }

    // Forgets the object without releasing it: for when its interpreter has been finalized and
    // nothing of it may be touched or handed out again.
    void abandon() noexcept {
        std::lock_guard guard(mutex_);
        static_cast<void>(object_.release());
        state_.store(State::Incomplete, std::memory_order_release);
    }

  private:
    enum class State : unsigned char { Incomplete, Running, Complete };

    std::mutex mutex_;
    std::condition_variable finished_;
    std::atomic<State> state_{State::Incomplete};
    OwnedRef object_;
};

}  // namespace korvane::python
