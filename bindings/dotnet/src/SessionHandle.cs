using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Microsoft.Win32.SafeHandles;

namespace Nodra
{
    /// <summary>The library's session pointer. Every call on it holds a reference of the
    /// SafeHandle's own counting (<see cref="Enter"/>, <see cref="Leave"/>), so that it is
    /// destroyed once, after the last call that uses it has returned; the library lets every other
    /// call overlap, closes among them.</summary>
    sealed class SessionHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        internal GCHandle Context;

        /// <summary>Set by Dispose: the thread may wait for the worker. A finalizer never does.
        /// </summary>
        internal volatile bool ReleaseNow;

        /// <summary>Set by the first close: the rest of a worker's batch is not raised.</summary>
        internal volatile bool CloseRequested;

        IntPtr frames;  // the array for nodra_receive, freed with the session

        SessionHandle() : base(true) { }

        internal IntPtr Frames { get { return frames; } }

        internal void AllocateFrames()
        {
            frames = Marshal.AllocHGlobal(NativeMethods.BatchLimit * NativeMethods.ViewSize);
        }

        /// <summary>The pointer, with a reference held until <see cref="Leave"/>; once disposed,
        /// an <see cref="ObjectDisposedException"/> that names <paramref name="owner"/>.</summary>
        internal IntPtr Enter(object owner)
        {
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
            }
            catch (ObjectDisposedException)
            {
                throw new ObjectDisposedException(owner.ToString());
            }
            return handle;
        }

        internal void Leave()
        {
            DangerousRelease();
        }

        // ---- copies of received frames, which a close lets end before the payloads go ----

        readonly object copyGate = new object();
        bool copying, copiesStopped;

        /// <summary>Begins copying what a receive returned: false once a close has begun.</summary>
        internal bool BeginCopy()
        {
            lock (copyGate)
            {
                if (copiesStopped)
                    return false;
                copying = true;
                return true;
            }
        }

        internal void EndCopy()
        {
            lock (copyGate)
            {
                copying = false;
                Monitor.PulseAll(copyGate);
            }
        }

        void StopCopies()
        {
            lock (copyGate)
            {
                copiesStopped = true;
                while (copying)
                    Monitor.Wait(copyGate);
            }
        }

        // ---- closing ----

        /// <summary>Closes the session. On a host thread it returns once no handler runs; inside
        /// any session's handler it asks the worker to stop and returns at once. Disposed: it
        /// only waits for a handler that disposed it.</summary>
        internal void CloseSession()
        {
            CloseRequested = true;
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
            }
            catch (ObjectDisposedException)
            {
                // Destroyed from its handler, which may still be running.
            }
            if (added)
            {
                try
                {
                    StopCopies();
                    NativeMethods.nodra_close(handle);  // the library lets closes overlap
                }
                finally
                {
                    DangerousRelease();
                }
            }
            if (!InCallback)
                WaitForHandlers();
        }

        // ---- the worker's handlers ----

        readonly object handlersGate = new object();
        int handlers;  // handlers running on the worker

        void EnterHandlers()
        {
            lock (handlersGate)
                handlers++;
        }

        void LeaveHandlers()
        {
            lock (handlersGate)
            {
                handlers--;
                Monitor.PulseAll(handlersGate);
            }
        }

        void WaitForHandlers()
        {
            lock (handlersGate)
                while (handlers > 0)
                    Monitor.Wait(handlersGate);
        }

        /// <summary>One delegate for every session, alive as long as the program: no session's
        /// end can free the thunk the worker is running in. The context finds the session.</summary>
        internal static readonly NativeMethods.BatchFn DeliverBatch = DeliverFrames;

        // The worker is the library's thread: once it has run managed code the runtime counts it
        // among its own, and would wait for it at exit unless it is a background thread.
        [ThreadStatic] static bool onWorker;

        /// <summary>The session whose handler runs on this thread, if any.</summary>
        [ThreadStatic] static SessionHandle delivering;

        /// <summary>Whether this thread is a worker inside a callback of any session: there the
        /// library never waits for a worker, and neither does the binding.</summary>
        internal static bool InCallback { get { return delivering != null; } }

        static void DeliverFrames(IntPtr context, IntPtr frames, UIntPtr count)
        {
            try
            {
                if (!onWorker)
                {
                    Thread.CurrentThread.IsBackground = true;
                    onWorker = true;
                }
                var session = GCHandle.FromIntPtr(context).Target as Session;
                if (session == null)
                    return;
                SessionHandle handle = session.Handle;
                handle.EnterHandlers();
                delivering = handle;
                try
                {
                    session.Dispatch(frames, (int)count.ToUInt64());
                }
                finally
                {
                    delivering = null;
                    handle.LeaveHandlers();
                }
            }
            catch (Exception)
            {
                // Never unwind into the library; handlers' exceptions were reported already.
            }
        }

        // ---- the end ----

        protected override bool ReleaseHandle()
        {
            Unregister(this);
            // From its own handler, the session releases itself when the handler returns, and no
            // other thread can be looking up the context.
            if (ReleaseNow && (!InCallback || delivering == this))
                Destroy(handle, Context, frames);
            else
            {
                // From the finalizer or another session's handler: destroying waits for the
                // worker (to free the context only once no callback can look it up), so another
                // thread does it.
                IntPtr native = handle, array = frames;
                GCHandle context = Context;
                ThreadPool.QueueUserWorkItem(_ => Destroy(native, context, array));
            }
            return true;
        }

        // The context is freed only once no callback can look it up any more.
        static void Destroy(IntPtr native, GCHandle context, IntPtr frames)
        {
            NativeMethods.nodra_destroy(native);
            if (frames != IntPtr.Zero)
                Marshal.FreeHGlobal(frames);
            if (context.IsAllocated)
                context.Free();
        }

        // Sessions still open when the program ends. The runtime waits at exit for every thread
        // that ran managed code, the workers among them, so each still open session is closed
        // first. Weak references, so that an undisposed session can still be collected.
        static readonly List<WeakReference> open = new List<WeakReference>();
        static bool exitHooked;

        internal static void CloseAtExit(SessionHandle handle)
        {
            lock (open)
            {
                if (!exitHooked)
                {
                    AppDomain.CurrentDomain.ProcessExit += (sender, e) => CloseAll();
                    exitHooked = true;
                }
                open.Add(new WeakReference(handle, true));
            }
        }

        static void Unregister(SessionHandle handle)
        {
            lock (open)
                open.RemoveAll(entry => ReferenceEquals(entry.Target, handle));
        }

        static void CloseAll()
        {
            SessionHandle[] left;
            lock (open)
            {
                left = open.Select(entry => entry.Target as SessionHandle)
                    .Where(handle => handle != null).ToArray();
            }
            foreach (SessionHandle handle in left)
                handle.CloseSession();
        }
    }
}
