// Attachment bookkeeping, deferred releases, internal faults and the exceptions of calls that
// unwound to the boundary.
#include "call_boundary.hpp"
#include "concat.hpp"
#include "platform.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvane::python {

namespace {

// initial-exec: read on every release, so no __tls_get_addr call on that path.
KORVANE_FAST_THREAD_LOCAL long attach_count_ = 0;

// References whose release was asked for on a thread that was not attached. Made by the first such
// release and kept for the life of the process (never destroyed, so never touched after the
// interpreter is gone).
struct PendingReleases {
    std::mutex lock;
    std::vector<PyObject*> objects;
};
std::atomic<PendingReleases*> pending_releases{nullptr};

PendingReleases& pending_releases_created() {
    static PendingReleases* const created = [] {
        auto* list = new PendingReleases();
        pending_releases.store(list, std::memory_order_release);
        return list;
    }();
    return *created;
}

std::atomic<bool> fault_reported_before{false};

bool backtrace_requested() noexcept {
    const char* setting = std::getenv("KORVANE_BACKTRACE");
    return setting != nullptr && *setting != '\0' && std::strcmp(setting, "0") != 0;
}

}  // namespace

long attach_count() noexcept {
    return attach_count_;
}

void release_reference(PyObject* object) noexcept {
    if (attach_count_ > 0) {
        Py_DECREF(object);
        return;
    }
    PendingReleases& pending = pending_releases_created();
    std::lock_guard guard(pending.lock);
    try {
        pending.objects.push_back(object);  // the deferred list's growth is the one allocation here
    } catch (const std::bad_alloc&) {       // NOLINT(bugprone-empty-catch): handled by leaking
        // Without the interpreter the reference cannot be released here, and without memory it
        // cannot be kept for later: leaking one object is the only safe outcome.
    }
}

void drain_pending_releases() noexcept {
    PendingReleases* pending = pending_releases.load(std::memory_order_acquire);
    if (pending == nullptr) return;
    std::vector<PyObject*> doomed;
    {
        std::lock_guard guard(pending->lock);
        if (pending->objects.empty()) return;
        doomed.swap(pending->objects);
    }
    // Released after unlocking: a finalizer may itself drop references.
    for (PyObject* object : doomed)
        Py_DECREF(object);
}

Detachment::Detachment() noexcept : saved_count_(attach_count_) {
    attach_count_ = 0;
    thread_state_ = PyEval_SaveThread();
}

void Detachment::reattach() noexcept {
    if (!detached_) return;
    detached_ = false;
    PyEval_RestoreThread(thread_state_);
    attach_count_ = saved_count_;
    drain_pending_releases();
}

void internal_fault(std::string message, std::source_location where) {
    std::string report =
        concat({"\nthread '<unnamed>' (", std::to_string(platform::thread_id()), ") panicked at ",
                where.file_name(), ":", std::to_string(where.line()), ":",
                std::to_string(where.column()), ":\n", message, "\n"});
    const bool first_fault = !fault_reported_before.exchange(true);
    const bool with_backtrace = backtrace_requested();
    if (first_fault && !with_backtrace) {
        report +=
            "note: run with `KORVANE_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    platform::write_stderr(report);
    if (with_backtrace) platform::write_backtrace();
    throw InternalFault{std::move(message)};
}

Result<OwnedRef, PyErr> expect_object(PyObject* created) {
    if (created == nullptr) return fail(fetch());
    return OwnedRef::steal(created);
}

namespace detail {

CallScope::CallScope() noexcept {
    ++attach_count_;
    drain_pending_releases();
}

CallScope::~CallScope() {
    --attach_count_;
}

void raise_unwound(const InternalFault& fault) noexcept {
    PyErr_SetString(PyExc_RuntimeError, fault.message.c_str());
}

void raise_no_memory() noexcept {
    PyErr_NoMemory();
}

void raise_unexpected() noexcept {
    PyErr_SetString(PyExc_SystemError, "korvane: unexpected C++ exception at the call boundary");
}

}  // namespace detail

}  // namespace korvane::python
