// nodra for .NET: UDP/IPv4 frame sessions with field devices, over libnodra's C interface
// (nodra/nodra.h) through P/Invoke. One file: add it to a project and put nodra.dll (Windows) or
// libnodra.so (Linux, Mono) where the runtime looks for native libraries.
using System;
using System.Linq;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading;
using Microsoft.Win32.SafeHandles;

namespace Nodra
{
    /// <summary>The library's error codes (NODRA_E*), the same on every platform, with the
    /// header's values.</summary>
    public enum NodraError
    {
        EINVAL = -1,
        ENOTOPEN = -2,
        EADDRINUSE = -3,
        EADDRNOTAVAIL = -4,
        EACCES = -5,
        ENOMEM = -6,
        ETHREAD = -7,
        ESEND = -8,
        EINCALLBACK = -9,
        EOS = -10,
        EBUSY = -11,
        EMODE = -12,
    }

    /// <summary>The codes under their earlier names, for code written against them
    /// (<c>error.Code == ErrorCode.EADDRINUSE</c>); new code uses <see cref="NodraError"/>.</summary>
    public static class ErrorCode
    {
        public const NodraError EINVAL = NodraError.EINVAL;
        public const NodraError ENOTOPEN = NodraError.ENOTOPEN;
        public const NodraError EADDRINUSE = NodraError.EADDRINUSE;
        public const NodraError EADDRNOTAVAIL = NodraError.EADDRNOTAVAIL;
        public const NodraError EACCES = NodraError.EACCES;
        public const NodraError ENOMEM = NodraError.ENOMEM;
        public const NodraError ETHREAD = NodraError.ETHREAD;
        public const NodraError ESEND = NodraError.ESEND;
        public const NodraError EINCALLBACK = NodraError.EINCALLBACK;
        public const NodraError EOS = NodraError.EOS;
    }

    /// <summary>A call into the library failed: <see cref="Code"/> is its NODRA_E* code (printed
    /// by name, e.g. EADDRINUSE), the message the library's text for it.</summary>
    public sealed class NodraException : Exception
    {
        public NodraError Code { get; }

        /// <summary>The system's code behind the failure (errno or the Windows Sockets code), 0 if none.</summary>
        public int OsError { get; }

        public NodraException(NodraError code, int osError = 0) : base(Native.ErrorText((int)code))
        {
            Code = code;
            OsError = osError;
        }

        /// <summary>From the library's result as a number.</summary>
        public NodraException(int code, int osError = 0) : this((NodraError)code, osError) { }
    }

    /// <summary>One accepted frame: the payload is a copy; <see cref="Local"/> is the session's
    /// address and port, <see cref="Source"/> the sender's.</summary>
    public sealed class Frame
    {
        public ushort Command { get; }
        public byte[] Payload { get; }
        public IPEndPoint Local { get; }
        public IPEndPoint Source { get; }

        public Frame(ushort command, byte[] payload, IPEndPoint local, IPEndPoint source)
        {
            Command = command;
            Payload = payload;
            Local = local;
            Source = source;
        }
    }

    /// <summary>The session's counters since it was opened, as in nodra_stats.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Stats
    {
        public ulong Datagrams;
        public ulong Frames;
        public ulong FramesUndelivered;
        public ulong RejectedShort;
        public ulong RejectedLength;
        public ulong RejectedDelimiters;
        public ulong RejectedChecksum;
        public ulong Oversized;
        public ulong Empty;
        public ulong QueueOverflows;
        public ulong Sent;
        public ulong SendFailures;
        public ulong UndeliveredAtStop;
    }

    /// <summary>A session on one of this machine's IPv4 addresses and a UDP port. Frames from
    /// devices raise <see cref="FrameReceived"/> on the library's worker thread, one at a time;
    /// sends go to <c>device | high &lt;&lt; 24</c> on the session's port.</summary>
    public sealed class Session : IDisposable
    {
        readonly SessionHandle handle;
        readonly IPEndPoint local;

        /// <summary>Every accepted frame, on the worker thread. The next frame waits until the
        /// handlers have returned.</summary>
        public event Action<Frame> FrameReceived;

        /// <summary>An exception a <see cref="FrameReceived"/> handler threw; delivery goes on.</summary>
        public event Action<Exception> HandlerFailed;

        /// <summary>Opens the session on <paramref name="local"/> (dotted, e.g. "127.0.0.1") and
        /// <paramref name="port"/>; throws <see cref="NodraException"/> when it cannot (EADDRINUSE
        /// for a taken port, EADDRNOTAVAIL for an address that is not this machine's).</summary>
        public Session(string local, ushort port, byte high)
        {
            uint localIp = Native.HostOrder(IPAddress.Parse(local));
            this.local = new IPEndPoint(Native.FromHostOrder(localIp), port);
            handle = Native.nodra_create();
            if (handle.IsInvalid)
                throw new NodraException(ErrorCode.ENOMEM);
            handle.Context = GCHandle.Alloc(this, GCHandleType.Weak);
            try
            {
                Check(Native.nodra_set_callback(handle, Native.Deliver, GCHandle.ToIntPtr(handle.Context)));
                Check(Native.nodra_open(handle, localIp, port, high));
                SessionHandle.StopAtExit(handle);
            }
            catch
            {
                handle.Dispose();
                throw;
            }
        }

        /// <summary>The session's address and port.</summary>
        public IPEndPoint Local { get { return new IPEndPoint(local.Address, local.Port); } }

        /// <summary>Sends the online check; returns the bytes sent (11).</summary>
        public int SendOnlineCheck(uint device)
        {
            return Check(handle.Use(h => Native.nodra_send_online_check(h, device)));
        }

        /// <summary>Sends the registration acknowledgement; returns the bytes sent (16).</summary>
        public int SendRegAck(uint device, uint value, byte code)
        {
            return Check(handle.Use(h => Native.nodra_send_reg_ack(h, device, value, code)));
        }

        /// <summary>Sends a frame with any command and payload (at most 65,535 bytes); returns the
        /// bytes sent (the payload's length + 7).</summary>
        public int SendFrame(uint device, ushort command, byte[] payload)
        {
            payload = payload ?? new byte[0];
            return Check(handle.Use(h => Native.nodra_send_frame(h, device, command, payload, (uint)payload.Length)));
        }

        /// <summary>The counters; after <see cref="Close"/>, the closed session's final counts.</summary>
        public Stats Stats
        {
            get
            {
                var stats = new Stats();
                var size = (UIntPtr)Marshal.SizeOf(typeof(Stats));
                Check(handle.Use(h => Native.nodra_get_stats(h, out stats, size), waitForClose: true));
                return stats;
            }
        }

        /// <summary>Ends the session: the worker has stopped and the socket is closed when it
        /// returns (from inside a handler, once the handler returns). Sends then throw
        /// <see cref="NodraException"/> with ENOTOPEN; the counters stay readable.</summary>
        public void Close()
        {
            handle.Stop();
        }

        /// <summary>Closes the session and frees it; safe from inside a handler. Any use afterwards
        /// but <see cref="Close"/> and <see cref="Dispose"/> throws
        /// <see cref="ObjectDisposedException"/>.</summary>
        public void Dispose()
        {
            handle.Stop();
            handle.ReleaseNow = true;
            handle.Dispose();
        }

        internal SessionHandle Handle { get { return handle; } }

        int Check(int result)
        {
            if (result < 0)
                throw new NodraException(result, Math.Max(0, handle.Use(Native.nodra_os_error)));
            return result;
        }

        internal void Dispatch(ref Native.FrameView view)
        {
            Action<Frame> handlers = FrameReceived;
            if (handlers == null)
                return;
            var payload = new byte[view.length];
            if (view.length > 0)
                Marshal.Copy(view.payload, payload, 0, payload.Length);
            // New end points for every frame: IPEndPoint is mutable, and handlers may keep frames.
            var frame = new Frame(view.command, payload,
                new IPEndPoint(Native.FromHostOrder(view.local_ip), local.Port),
                new IPEndPoint(Native.FromHostOrder(view.source_ip), view.source_port));
            foreach (Action<Frame> handler in handlers.GetInvocationList())
            {
                try
                {
                    handler(frame);
                }
                catch (Exception error)
                {
                    Report(error);
                }
            }
        }

        void Report(Exception error)
        {
            try
            {
                Action<Exception> failed = HandlerFailed;
                if (failed != null)
                    failed(error);
            }
            catch (Exception)
            {
                // A failing failure handler has nowhere else to go; it must not reach the library.
            }
        }
    }

    /// <summary>The library's session pointer: the one owner of it. Closes go through
    /// <see cref="Stop"/>, so that the library never sees two closes of the session at once, and
    /// it is destroyed once, after every call that uses it has returned (SafeHandle counts them).
    /// </summary>
    sealed class SessionHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        enum State { Open, StopRequested, Closing, Closed }

        internal GCHandle Context;

        /// <summary>Set by Dispose: the caller may wait for the worker. A finalizer never does.
        /// </summary>
        internal volatile bool ReleaseNow;

        readonly object gate = new object();
        State state = State.Open;
        int calls;  // calls in progress on threads other than the worker

        /// <summary>Runs a call on the handle. While a host thread closes the session, other
        /// threads' calls return ENOTOPEN without reaching the library (or, with
        /// <paramref name="waitForClose"/>, run once it is closed), and the close waits for calls
        /// in progress; the handler's own calls go straight through, as the worker outlives them.
        /// </summary>
        internal int Use(Func<SessionHandle, int> native, bool waitForClose = false)
        {
            if (Native.InCallback)
                return native(this);  // no wait on a worker; SafeHandle keeps the handle whole
            lock (gate)
            {
                while (waitForClose && state == State.Closing)
                    Monitor.Wait(gate);
                if (state == State.Closing)
                    return (int)NodraError.ENOTOPEN;
                calls++;
            }
            try
            {
                return native(this);
            }
            finally
            {
                lock (gate)
                {
                    calls--;
                    Monitor.PulseAll(gate);
                }
            }
        }

        SessionHandle() : base(true) { }

        /// <summary>Closes the session. On a host thread it returns once the worker has stopped;
        /// inside any session's handler it asks the worker to stop and returns at once, and does
        /// nothing when a host thread is already closing (which waits for that handler).</summary>
        internal void Stop()
        {
            if (IsClosed)
            {
                // Destroyed from its handler, which may still be running.
                if (!Native.InCallback)
                    WaitForHandlers();
                return;
            }
            if (Native.InCallback)
            {
                lock (gate)
                {
                    if (state != State.Open)
                        return;
                    state = State.StopRequested;
                    Call(Native.nodra_close);  // returns at once inside a callback
                }
                return;
            }
            lock (gate)
            {
                while (state == State.Closing)
                    Monitor.Wait(gate);
                if (state == State.Closed)
                    return;
                state = State.Closing;
                while (calls > 0)
                    Monitor.Wait(gate);
            }
            try
            {
                Call(Native.nodra_close);  // no lock held: the handler may close or send meanwhile
            }
            finally
            {
                lock (gate)
                {
                    state = State.Closed;
                    Monitor.PulseAll(gate);
                }
            }
            WaitForHandlers();  // for a destroy from the handler meanwhile
        }

        int handlers;  // handlers running on the worker

        internal void EnterHandlers()
        {
            lock (gate)
                handlers++;
        }

        internal void LeaveHandlers()
        {
            lock (gate)
            {
                handlers--;
                Monitor.PulseAll(gate);
            }
        }

        void WaitForHandlers()
        {
            lock (gate)
                while (handlers > 0)
                    Monitor.Wait(gate);
        }

        void Call(Action<SessionHandle> native)
        {
            try
            {
                native(this);
            }
            catch (ObjectDisposedException)
            {
                // Disposed on another thread meanwhile: the destroy closed it.
            }
        }

        protected override bool ReleaseHandle()
        {
            Unregister(this);
            // From its own handler, the session releases itself when the handler returns, and no
            // other thread can be looking up the context.
            if (ReleaseNow && (!Native.InCallback || Native.Delivering == this))
                Destroy(handle, Context);
            else
            {
                // From the finalizer or a handler: destroying waits for the worker (to free the
                // context only once no callback can look it up), so another thread does it.
                IntPtr native = handle;
                GCHandle context = Context;
                ThreadPool.QueueUserWorkItem(_ => Destroy(native, context));
            }
            return true;
        }

        // The context is freed only once no callback can look it up any more.
        static void Destroy(IntPtr native, GCHandle context)
        {
            Native.nodra_destroy(native);
            if (context.IsAllocated)
                context.Free();
        }

        // Sessions still open when the program ends. The runtime waits at exit for every thread
        // that ran managed code, the workers among them, so each still open session is closed
        // first. Weak references, so that an undisposed session can still be collected.
        static readonly System.Collections.Generic.List<WeakReference> open =
            new System.Collections.Generic.List<WeakReference>();
        static bool exitHooked;

        internal static void StopAtExit(SessionHandle handle)
        {
            lock (open)
            {
                if (!exitHooked)
                {
                    AppDomain.CurrentDomain.ProcessExit += (sender, e) => StopAll();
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

        static void StopAll()
        {
            SessionHandle[] left;
            lock (open)
            {
                left = open.Select(entry => entry.Target as SessionHandle)
                    .Where(handle => handle != null).ToArray();
            }
            foreach (SessionHandle handle in left)
                handle.Stop();
        }
    }

    static class Native
    {
        const string Library = "nodra";

        [StructLayout(LayoutKind.Sequential)]
        internal struct FrameView
        {
            public ushort command;
            public IntPtr payload;
            public uint length;
            public uint local_ip;
            public uint source_ip;
            public ushort source_port;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void FrameFn(IntPtr context, IntPtr frame);

        // One delegate for every session, alive as long as the program: no session's end can
        // free the thunk the worker is running in. The context finds the session.
        internal static readonly FrameFn Deliver = DeliverFrame;

        // The worker is the library's thread: once it has run managed code the runtime counts it
        // among its own, and would wait for it at exit unless it is a background thread.
        [ThreadStatic] static bool onWorker;

        /// <summary>Whether this thread is a worker inside a callback of any session: there the
        /// library never waits for a worker, and neither does the binding.</summary>
        internal static bool InCallback { get { return Delivering != null; } }

        /// <summary>The session whose handler runs on this thread, if any.</summary>
        [ThreadStatic] internal static SessionHandle Delivering;

        static void DeliverFrame(IntPtr context, IntPtr frame)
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
                var view = (FrameView)Marshal.PtrToStructure(frame, typeof(FrameView));
                SessionHandle handle = session.Handle;
                handle.EnterHandlers();
                Delivering = handle;
                try
                {
                    session.Dispatch(ref view);
                }
                finally
                {
                    Delivering = null;
                    handle.LeaveHandlers();
                }
            }
            catch (Exception)
            {
                // Never unwind into the library; handlers' exceptions were reported already.
            }
        }

        internal static string ErrorText(int code)
        {
            return Marshal.PtrToStringAnsi(nodra_strerror(code));
        }

        internal static uint HostOrder(IPAddress address)
        {
            byte[] bytes = address.GetAddressBytes();
            if (bytes.Length != 4)
                throw new ArgumentException("not an IPv4 address: " + address);
            return (uint)bytes[0] << 24 | (uint)bytes[1] << 16 | (uint)bytes[2] << 8 | bytes[3];
        }

        internal static IPAddress FromHostOrder(uint address)
        {
            return new IPAddress(new[] {
                (byte)(address >> 24), (byte)(address >> 16), (byte)(address >> 8), (byte)address });
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern SessionHandle nodra_create();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nodra_destroy(IntPtr s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_open(SessionHandle s, uint localIp, ushort localPort, byte addrHigh);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nodra_close(SessionHandle s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_set_callback(SessionHandle s, FrameFn fn, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_online_check(SessionHandle s, uint device);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_reg_ack(SessionHandle s, uint device, uint value, byte code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_frame(SessionHandle s, uint device, ushort command,
            byte[] payload, uint length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_get_stats(SessionHandle s, out Stats stats, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_os_error(SessionHandle s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nodra_strerror(int code);
    }
}
