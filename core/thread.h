#pragma once
// Thread framework: CMultiThread runs its virtual Run on a thread of its own;
// CTaskThread is the worker that runs queued jobs first in, first out.
//
// There is no forced end of a thread here. Terminate abandons a thread that
// still runs: the object forgets it, and the thread, when its body returns,
// touches nothing of the object any more.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/lock.h"

// Completion of one started thread, shared by the thread and whoever holds the
// handle, so a caller that read the handle can still wait after the thread ended.
class ThreadControl {
public:
    // True when the thread ended within the time-out.
    bool Wait(uint32_t timeoutMs);
    bool Ended();
    uint32_t ExitCode();

private:
    friend class CMultiThread;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
    bool m_abandoned = false;
    uint32_t m_exitCode = 0;
};
using ThreadHandle = std::shared_ptr<ThreadControl>;

class CMultiThread {
public:
    CMultiThread() = default;
    virtual ~CMultiThread();
    CMultiThread(const CMultiThread&) = delete;
    CMultiThread& operator=(const CMultiThread&) = delete;

    // Starts Run(parameter) on a new thread. Security attributes and creation
    // flags have no meaning here and are ignored. Returns the handle, or null
    // when the system refused the thread.
    ThreadHandle Start(const void* security, uintptr_t parameter, uint32_t flags);
    virtual uint32_t Run(uintptr_t parameter);
    // Stops waiting for a running thread (see above), then Reset.
    void Terminate(uint32_t exitCode);
    void Reset();
    // Waits at most timeoutMs for the running thread; returns at once when none runs.
    void Wait(uint32_t timeoutMs);

    bool IsRunning();
    ThreadHandle GetHandle();
    uint32_t GetThreadId();

private:
    struct StartBlock {
        uintptr_t parameter;
        CMultiThread* object;
        ThreadHandle control;
    };
    static void ThreadProc(StartBlock* block);
    void ResetIf(const ThreadControl* control);

    std::mutex m_stateMutex;  // guards the two fields below
    ThreadHandle m_handle;    // null: no thread
    uint32_t m_threadId = 0;
};

using TaskFunction = int32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);

struct TaskNode {
    TaskNode* next = nullptr;
    TaskNode* prev = nullptr;
    TaskFunction function = nullptr;
    uint32_t args[4] = {0, 0, 0, 0};
};

// Intrusive circular list with a head node.
void TaskListInit(TaskNode* head);
void TaskListPushBack(TaskNode* head, TaskNode* node);

class CTaskThread : public CMultiThread {
public:
    CTaskThread();
    ~CTaskThread() override;

    ThreadHandle StartThread();
    // Queues a job; a job returning more than 0 is queued again at the tail.
    void AddTask(TaskFunction function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
    uint32_t Run(uintptr_t parameter) override;
    // Unlinks the first node, or returns the list head when the list is empty.
    // Call under the queue lock.
    TaskNode* PopTask();
    // Frees every queued node. Call under the queue lock.
    void ClearTasks();
    // Asks the worker to end, waits at most 1000 ms, abandons a worker still
    // busy with a job, and discards the jobs that have not run.
    void Stop();
    // Number of queued jobs (shown in the main window).
    int32_t GetPendingCount() const;
    // Calls visit for every queued job, oldest first, under the queue lock:
    // visit must take no lock.
    void ForEachTask(const std::function<void(const TaskNode&)>& visit) const;

private:
    // Kept alive by the worker too, so an abandoned worker never touches freed memory.
    struct Queue {
        CLock lock;
        TaskNode head;
        std::atomic<int32_t> pending{0};
        Queue() { TaskListInit(&head); }
        ~Queue();
    };
    static void Clear(Queue& queue);
    std::shared_ptr<Queue> m_queue;
    std::shared_ptr<std::atomic<bool>> m_stop;  // token of the current worker; guarded by the queue lock
};

extern CTaskThread g_TaskThread;
