/*
 * Runs work on detached threads and builds a task-queue worker on top. Start passes the object and
 * a shared control block to ThreadProc, which calls Run, then records the exit code and wakes the
 * waiters. Nothing can force a thread to end: Terminate just lets go of it, and the control block
 * tells it to leave the object alone. The task worker holds its queue and stop token through
 * shared pointers, so a long task can outlast the object.
 */
#include "core/thread.h"

#include <chrono>
#include <system_error>
#include <thread>

bool ThreadControl::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a thread that ended before the wait began as well as spurious wake-ups.
    // False means the time ran out.
    return m_ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; });
}

bool ThreadControl::Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

uint32_t ThreadControl::ExitCode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCode;
}

CMultiThread::~CMultiThread() { Terminate(0); }

ThreadHandle CMultiThread::Start(const void* /*security*/, uintptr_t parameter, uint32_t /*flags*/) {
    static std::atomic<uint32_t> nextId{1};
    auto control = std::make_shared<ThreadControl>();
    auto* block = new StartBlock{parameter, this, control};
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Stored before the thread exists: a thread that ends at once must find its handle here to
        // clear it, or the object would look running from then on.
        m_handle = control;
        m_threadId = nextId.fetch_add(1);
    }
    try {
        std::thread(ThreadProc, block).detach();
    } catch (const std::system_error&) {
        delete block;
        ResetIf(control.get());
        return nullptr;
    }
    return control;
}

void CMultiThread::ThreadProc(StartBlock* block) {
    CMultiThread* object = block->object;
    uintptr_t parameter = block->parameter;
    ThreadHandle control = std::move(block->control);
    delete block;

    uint32_t code = object->Run(parameter);

    // Held across the check and ResetIf. Terminate needs the same mutex to mark the thread
    // abandoned, so the object cannot go away between the two.
    std::lock_guard<std::mutex> lock(control->m_mutex);
    // An abandoned thread's object may be gone: touch it no more.
    if (!control->m_abandoned) object->ResetIf(control.get());
    control->m_exitCode = code;
    control->m_done = true;
    control->m_ended.notify_all();
}

uint32_t CMultiThread::Run(uintptr_t) { return 1; }

// Does not stop the thread. It marks a running one as abandoned and forgets the handle, so
// IsRunning turns false although Run may still be executing.
void CMultiThread::Terminate(uint32_t exitCode) {
    ThreadHandle handle = GetHandle();
    if (handle) {
        std::lock_guard<std::mutex> lock(handle->m_mutex);
        if (!handle->m_done) {
            handle->m_abandoned = true;
            handle->m_exitCode = exitCode;
        }
    }
    Reset();
}

void CMultiThread::Reset() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_handle.reset();
    m_threadId = 0;
}

void CMultiThread::ResetIf(const ThreadControl* control) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // The object may have been started again and hold a newer thread's control; an ending thread
    // clears only its own.
    if (m_handle.get() == control) {
        m_handle.reset();
        m_threadId = 0;
    }
}

void CMultiThread::Wait(uint32_t timeoutMs) {
    // Waits on a copy of the handle without holding m_stateMutex, which the ending thread needs in
    // ResetIf.
    ThreadHandle handle = GetHandle();
    if (handle) handle->Wait(timeoutMs);
}

bool CMultiThread::IsRunning() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_handle != nullptr;
}

ThreadHandle CMultiThread::GetHandle() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_handle;
}

uint32_t CMultiThread::GetThreadId() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_threadId;
}

void TaskListInit(TaskNode* head) {
    // The list is a ring: an empty one has its head pointing at itself, so adding and removing
    // need no null checks.
    head->next = head;
    head->prev = head;
}

void TaskListPushBack(TaskNode* head, TaskNode* node) {
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
}

namespace {
// Returns the head itself, not null, when the list is empty. Otherwise the caller owns the
// unlinked node. Callers sharing the list must hold its lock.
TaskNode* PopFront(TaskNode* head) {
    TaskNode* node = head->next;
    if (node == head) return head;
    head->next = node->next;
    node->next->prev = head;
    node->next = node->prev = nullptr;
    return node;
}
}  // namespace

CTaskThread::Queue::~Queue() { Clear(*this); }

void CTaskThread::Clear(Queue& queue) {
    TaskNode* node;
    while ((node = PopFront(&queue.head)) != &queue.head) delete node;
    queue.pending = 0;
}

CTaskThread::CTaskThread()
    : m_queue(std::make_shared<Queue>()), m_stop(std::make_shared<std::atomic<bool>>(false)) {}

CTaskThread::~CTaskThread() { Stop(); }

ThreadHandle CTaskThread::StartThread() {
    {
        std::lock_guard<CLock> lock(m_queue->lock);
        // Each worker gets its own stop token: an abandoned one keeps seeing its own.
        m_stop = std::make_shared<std::atomic<bool>>(false);
    }
    return Start(nullptr, 0, 0);
}

void CTaskThread::AddTask(TaskFunction function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    auto* node = new TaskNode;
    node->function = function;
    node->args[0] = a1;
    node->args[1] = a2;
    node->args[2] = a3;
    node->args[3] = a4;
    std::lock_guard<CLock> lock(m_queue->lock);
    TaskListPushBack(&m_queue->head, node);
    m_queue->pending.fetch_add(1);
}

uint32_t CTaskThread::Run(uintptr_t) {
    // Copied so that the queue lives as long as this worker. The token is copied under the lock
    // because StartThread replaces it there.
    std::shared_ptr<Queue> queue = m_queue;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        std::lock_guard<CLock> lock(queue->lock);
        stop = m_stop;
    }
    // From here on nothing of *this is touched: the worker may outlive it.
    while (!stop->load()) {
        queue->lock.Lock();
        TaskNode* node = PopFront(&queue->head);
        if (node == &queue->head) {
            queue->lock.Unlock();
            // Sleeps without the lock, so tasks can be added meanwhile; an idle worker notices a
            // new task or a stop after about 10 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        queue->pending.fetch_sub(1);
        // Released before the call, so a long task does not block AddTask.
        queue->lock.Unlock();

        int32_t result = node->function(node->args[0], node->args[1], node->args[2], node->args[3]);

        // A positive result queues the task again at the end, so others get their turn: with A and
        // B waiting and A repeating, the order is A, B, A.
        if (result > 0) {
            std::lock_guard<CLock> lock(queue->lock);
            // Checked under the lock that Stop holds while setting the token, so no task is put
            // back after Stop has emptied the queue.
            if (!stop->load()) {
                TaskListPushBack(&queue->head, node);
                queue->pending.fetch_add(1);
                node = nullptr;
            }
        }
        delete node;
    }
    return 0;
}

TaskNode* CTaskThread::PopTask() { return PopFront(&m_queue->head); }

// Takes no lock itself; Stop calls it with the queue lock held.
void CTaskThread::ClearTasks() { Clear(*m_queue); }

void CTaskThread::Stop() {
    {
        std::lock_guard<CLock> lock(m_queue->lock);
        // Set first, so an idle worker ends within the wait below. One still busy after 1000 ms is
        // abandoned; it finishes its current task, sees its token and ends.
        m_stop->store(true);
    }
    Wait(1000);
    Terminate(0);
    std::lock_guard<CLock> lock(m_queue->lock);
    ClearTasks();
}

int32_t CTaskThread::GetPendingCount() const { return m_queue->pending.load(); }

void CTaskThread::ForEachTask(const std::function<void(const TaskNode&)>& visit) const {
    std::lock_guard<CLock> lock(m_queue->lock);
    // The visitor runs under the queue lock and must not remove the node it is given, because its
    // next pointer is read afterwards.
    for (const TaskNode* node = m_queue->head.next; node != &m_queue->head; node = node->next) visit(*node);
}

// Construction starts no thread; tasks added earlier wait until StartThread is called.
CTaskThread g_TaskThread;
