using System;
using System.Threading;
using System.Threading.Tasks;

namespace Nodra
{
    /// <summary>What a close ends: an asynchronous receive that waits.</summary>
    interface IPendingReceive
    {
        void Abort();
    }

    /// <summary>One asynchronous receive: it tries a receive that does not wait, and while that
    /// finds nothing, waits on the session's wait handle (no thread of its own blocked) and tries
    /// again. It ends once: with what a try took, a try's exception, a cancellation, or a close.
    /// </summary>
    sealed class PendingReceive<T> : IPendingReceive
    {
        internal delegate bool Attempt(out T result);

        readonly Session session;
        readonly Attempt attempt;
        readonly TaskCompletionSource<T> completion = new TaskCompletionSource<T>();
        readonly object gate = new object();
        IDisposable wait;  // the wait on the handle, while there is one
        CancellationTokenRegistration cancelling;
        bool ended;

        internal PendingReceive(Session session, Attempt attempt)
        {
            this.session = session;
            this.attempt = attempt;
        }

        internal Task<T> Start(CancellationToken cancellation)
        {
            if (cancellation.IsCancellationRequested)
            {
                completion.TrySetCanceled();
                return completion.Task;
            }
            if (cancellation.CanBeCanceled)
                cancelling = cancellation.Register(() => End(done => done.TrySetCanceled()));
            Try();
            return completion.Task;
        }

        public void Abort()
        {
            End(done => done.TrySetException(new NodraException(NodraError.ENOTOPEN)));
        }

        void Try()
        {
            IDisposable fired;
            lock (gate)
            {
                fired = wait;
                wait = null;
            }
            if (fired != null)
                fired.Dispose();
            bool closing = false;
            try
            {
                T result;
                if (attempt(out result))
                {
                    End(done => done.TrySetResult(result));
                    return;
                }
                lock (gate)
                {
                    if (ended)
                        return;
                    if (!session.AddPending(this))
                        closing = true;
                    else  // the next try runs on the thread pool, and so do the task's continuations
                        wait = session.WhenReady(() => ThreadPool.QueueUserWorkItem(_ => Try()));
                }
            }
            catch (Exception error)
            {
                End(done => done.TrySetException(error));
                return;
            }
            if (closing)
                Abort();
        }

        void End(Action<TaskCompletionSource<T>> complete)
        {
            IDisposable waiting;
            lock (gate)
            {
                if (ended)
                    return;
                ended = true;
                waiting = wait;
                wait = null;
            }
            if (waiting != null)
                waiting.Dispose();  // returns once nothing uses the handle
            session.RemovePending(this);
            cancelling.Dispose();
            complete(completion);
        }
    }
}
