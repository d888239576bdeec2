// nodra for .NET: UDP/IPv4 frame sessions with field devices, over libnodra's C interface
// (nodra/nodra.h) through P/Invoke. One file: add it to a project and put nodra.dll (Windows) or
// libnodra.so (Linux, Mono) where the runtime looks for native libraries.
using System;
using System.Diagnostics;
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
        public const NodraError EBUSY = NodraError.EBUSY;
        public const NodraError EMODE = NodraError.EMODE;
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

        // The end points of a received frame are made when first asked for: most hosts read only
        // the command and the payload, and two IPEndPoints a frame are most of its cost.
        IPEndPoint local, source;
        readonly uint localIp, sourceIp;
        readonly ushort localPort, sourcePort;

        public IPEndPoint Local { get { return local ?? Made(ref local, localIp, localPort); } }
        public IPEndPoint Source { get { return source ?? Made(ref source, sourceIp, sourcePort); } }

        public Frame(ushort command, byte[] payload, IPEndPoint local, IPEndPoint source)
        {
            Command = command;
            Payload = payload;
            this.local = local;
            this.source = source;
        }

        internal Frame(ushort command, byte[] payload, uint localIp, ushort localPort, uint sourceIp,
            ushort sourcePort)
        {
            Command = command;
            Payload = payload;
            this.localIp = localIp;
            this.localPort = localPort;
            this.sourceIp = sourceIp;
            this.sourcePort = sourcePort;
        }

        // Every reader gets the same end point, also when two threads ask at once.
        static IPEndPoint Made(ref IPEndPoint field, uint ip, ushort port)
        {
            var made = new IPEndPoint(Native.FromHostOrder(ip), port);
            return Interlocked.CompareExchange(ref field, made, null) ?? made;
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
    /// on a pull session (<see cref="OpenPull"/>) the host takes them on its own thread with
    /// <see cref="Receive"/> and <see cref="ReceiveMany"/> instead. Sends go to
    /// <c>device | high &lt;&lt; 24</c> on the session's port.</summary>
    public sealed class Session : IDisposable
    {
        readonly SessionHandle handle;
        readonly IPEndPoint local;
        readonly object waitHandleGate = new object();
        SessionWaitHandle waitHandle;
        long batches;

        /// <summary>Every accepted frame, on the worker thread, in arrival order. The library hands
        /// the frames over a receive batch at a time, and each frame raises the event once; the
        /// next batch waits until the handlers have returned. Once the session is told to stop
        /// (a close, also from a handler), the rest of the batch is not raised. Not raised on a
        /// pull session.</summary>
        public event Action<Frame> FrameReceived;

        /// <summary>An exception a <see cref="FrameReceived"/> handler threw; delivery goes on.</summary>
        public event Action<Exception> HandlerFailed;

        /// <summary>Opens the session on <paramref name="local"/> (dotted, e.g. "127.0.0.1") and
        /// <paramref name="port"/>; throws <see cref="NodraException"/> when it cannot (EADDRINUSE
        /// for a taken port, EADDRNOTAVAIL for an address that is not this machine's).</summary>
        public Session(string local, ushort port, byte high) : this(local, port, high, false) { }

        /// <summary>Opens a pull session: no worker thread and no <see cref="FrameReceived"/>; the
        /// host takes the frames with <see cref="Receive"/> or <see cref="ReceiveMany"/> on a thread
        /// of its own, and may wait for them in its own loop on <see cref="NativeWaitHandle"/>
        /// (<see cref="WaitHandle"/> on Windows). The same arguments and exceptions as the
        /// constructor; sends, <see cref="Stats"/>, <see cref="Close"/> and <see cref="Dispose"/>
        /// work the same.</summary>
        public static Session OpenPull(string local, ushort port, byte high)
        {
            return new Session(local, port, high, true);
        }

        Session(string local, ushort port, byte high, bool pull)
        {
            IsPull = pull;
            uint localIp = Native.HostOrder(IPAddress.Parse(local));
            this.local = new IPEndPoint(Native.FromHostOrder(localIp), port);
            handle = Native.nodra_create();
            if (handle.IsInvalid)
                throw new NodraException(ErrorCode.ENOMEM);
            handle.Context = GCHandle.Alloc(this, GCHandleType.Weak);
            try
            {
                handle.AllocateFrames();  // also a worker session's: the library, not the binding, says EMODE
                if (pull)
                    Check(Native.nodra_open_pull(handle, localIp, port, high));
                else
                {
                    Check(Native.nodra_set_batch_callback(handle, Native.DeliverBatch,
                        GCHandle.ToIntPtr(handle.Context)));
                    Check(Native.nodra_open(handle, localIp, port, high));
                }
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

        /// <summary>Whether the session was opened by <see cref="OpenPull"/>.</summary>
        public bool IsPull { get; }

        /// <summary>On a pull session: waits up to <paramref name="timeoutMs"/> (0: not at all, -1:
        /// until a frame arrives or the session is closed) for a frame and returns it, or null when
        /// the time passed. Datagrams that fail the frame check are counted and skipped, and do not
        /// end the wait. Throws <see cref="NodraException"/> with ENOTOPEN once the session is
        /// closed (also when a close on another thread ends the wait), EBUSY while another thread
        /// receives on the session, EMODE on a session that is not a pull session.</summary>
        public Frame Receive(int timeoutMs)
        {
            var one = new Frame[1];
            return ReceiveMany(one, timeoutMs) == 1 ? one[0] : null;
        }

        /// <summary>On a pull session: waits as <see cref="Receive"/> does for the first frames,
        /// then stores every accepted frame that is queued, up to <c>into.Length</c>, in
        /// <c>into[0]</c> onwards, in arrival order, and returns how many (0 only when the time
        /// passed). Each frame's payload is a copy of its own. The same exceptions as
        /// <see cref="Receive"/>.</summary>
        public int ReceiveMany(Frame[] into, int timeoutMs)
        {
            if (into == null)
                throw new ArgumentNullException("into");
            if (timeoutMs < -1)
                throw new ArgumentOutOfRangeException("timeoutMs", "-1 (no limit) or more");
            if (into.Length == 0)
                return 0;
            int filled = FirstFrames(into, timeoutMs);
            // A batch as large as asked for may have more queued behind it: take that too, without
            // waiting. A failure now is left for the next call, so that no frame taken is lost.
            int asked = Math.Min(into.Length, Native.BatchLimit), last = filled;
            while (last == asked && filled < into.Length)
            {
                asked = Math.Min(into.Length - filled, Native.BatchLimit);
                last = ReceiveInto(into, filled, 0);
                if (last <= 0)
                    break;
                filled += last;
            }
            return filled;
        }

        // Receives until frames arrive or the time has passed; a receive that took only rejected
        // datagrams returns 0 early and is repeated with the time left.
        int FirstFrames(Frame[] into, int timeoutMs)
        {
            long start = timeoutMs > 0 ? Stopwatch.GetTimestamp() : 0;
            int wait = timeoutMs;
            while (true)
            {
                int filled = Check(ReceiveInto(into, 0, wait));
                if (filled > 0 || wait == 0)
                    return filled;
                if (timeoutMs > 0)
                    wait = (int)Math.Max(0, timeoutMs - (Stopwatch.GetTimestamp() - start) * 1000 / Stopwatch.Frequency);
            }
        }

        // One receive into into[offset...], each frame copied out while its payload is valid.
        int ReceiveInto(Frame[] into, int offset, int timeoutMs)
        {
            return handle.Receive(Math.Min(into.Length - offset, Native.BatchLimit), timeoutMs,
                (frames, count) => {
                    for (int i = 0; i < count; i++)
                    {
                        Native.FrameView view = Native.ReadView(frames, i);
                        into[offset + i] = ToFrame(ref view);
                    }
                });
        }

        /// <summary>On a pull session, what the host's own loop waits on, valid until the session
        /// is closed; the host never reads, closes or otherwise uses it. On Linux the session's
        /// socket descriptor (a file descriptor in an IntPtr, not a Windows handle), readable while
        /// datagrams wait (level-triggered), for poll or epoll; on Windows the event HANDLE that
        /// <see cref="WaitHandle"/> wraps. Throws <see cref="NodraException"/> with EMODE on a
        /// session that is not a pull session, ENOTOPEN once it is closed.</summary>
        public IntPtr NativeWaitHandle
        {
            get
            {
                long value = 0;
                Check(handle.Use(h => {
                    value = Native.nodra_wait_handle(h).ToInt64();
                    return value < 0 ? (int)value : 0;
                }));
                return new IntPtr(value);
            }
        }

        /// <summary>On Windows, a pull session's event as a <see cref="System.Threading.WaitHandle"/>,
        /// signalled while datagrams wait, for <c>WaitHandle.WaitAny</c> beside the host's own
        /// handles and <c>ThreadPool.RegisterWaitForSingleObject</c>; after the wait, take the
        /// frames with <c>ReceiveMany(frames, 0)</c>. It does not own the event: disposing it
        /// leaves the session alone, and it is valid until the session is closed (afterwards it
        /// is disposed). On Linux the wait handle is a descriptor, not a WaitHandle:
        /// <see cref="PlatformNotSupportedException"/> (use <see cref="NativeWaitHandle"/>).
        /// </summary>
        public WaitHandle WaitHandle
        {
            get
            {
                if (Environment.OSVersion.Platform != PlatformID.Win32NT)
                    throw new PlatformNotSupportedException(
                        "the wait handle is a descriptor here, not a WaitHandle: use NativeWaitHandle");
                IntPtr native = NativeWaitHandle;
                lock (waitHandleGate)
                    return waitHandle ?? (waitHandle = new SessionWaitHandle(native));
            }
        }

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
            ForgetWaitHandle();
        }

        /// <summary>Closes the session and frees it; safe from inside a handler. Any use afterwards
        /// but <see cref="Close"/> and <see cref="Dispose"/> throws
        /// <see cref="ObjectDisposedException"/>.</summary>
        public void Dispose()
        {
            handle.Stop();
            ForgetWaitHandle();
            handle.ReleaseNow = true;
            handle.Dispose();
        }

        // The event goes with the session: a wait on it afterwards throws ObjectDisposedException
        // instead of waiting on whatever handle the number names next.
        void ForgetWaitHandle()
        {
            lock (waitHandleGate)
            {
                if (waitHandle != null)
                    waitHandle.Dispose();
                waitHandle = null;
            }
        }

        internal SessionHandle Handle { get { return handle; } }

        int Check(int result)
        {
            if (result < 0)
                throw new NodraException(result, OsError());
            return result;
        }

        // The system's code behind this thread's last failure, 0 once the session is disposed.
        int OsError()
        {
            try
            {
                return Math.Max(0, handle.Use(Native.nodra_os_error));
            }
            catch (ObjectDisposedException)
            {
                return 0;
            }
        }

        // Every frame gets end points of its own: IPEndPoint is mutable, and handlers may keep
        // frames.
        Frame ToFrame(ref Native.FrameView view)
        {
            var payload = new byte[view.length];
            if (view.length > 0)
                Marshal.Copy(view.payload, payload, 0, payload.Length);
            return new Frame(view.command, payload, view.local_ip, (ushort)local.Port, view.source_ip,
                view.source_port);
        }

        /// <summary>Receive batches delivered to the handlers so far.</summary>
        internal long Batches { get { return Interlocked.Read(ref batches); } }

        // One batch of the worker: each frame to the handlers in turn, none once the session is
        // told to stop.
        internal void Dispatch(IntPtr frames, int count)
        {
            Interlocked.Increment(ref batches);
            for (int i = 0; i < count && handle.IsOpen; i++)
            {
                Action<Frame> handlers = FrameReceived;
                if (handlers == null)
                    continue;
                Native.FrameView view = Native.ReadView(frames, i);
                Raise(handlers, ToFrame(ref view));
            }
        }

        void Raise(Action<Frame> handlers, Frame frame)
        {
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
        volatile State state = State.Open;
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

        /// <summary>Not yet told to stop.</summary>
        internal bool IsOpen { get { return state == State.Open; } }

        IntPtr frames;  // the array for nodra_receive, freed with the session
        int receiving;  // 1 while a thread receives or copies what it received

        internal void AllocateFrames()
        {
            frames = Marshal.AllocHGlobal(Native.BatchLimit * Native.ViewSize);
        }

        bool Closes { get { return state == State.Closing || state == State.Closed; } }

        /// <summary>One receive of a pull session, at most <paramref name="max"/> frames, handed to
        /// <paramref name="copy"/> while their payloads are valid. One thread at a time, from the
        /// receive to the end of the copy (the next receive ends the payloads): another gets EBUSY.
        /// The wait in the library is not among the calls a close waits for, since the close is
        /// what ends it; the copy is, since the close ends the payloads. Frames that arrive as a
        /// close begins are not copied: ENOTOPEN.</summary>
        internal int Receive(int max, int timeoutMs, Action<IntPtr, int> copy)
        {
            if (Interlocked.CompareExchange(ref receiving, 1, 0) != 0)
                return (int)NodraError.EBUSY;
            bool added = false;
            try
            {
                DangerousAddRef(ref added);  // the array lives until the copy is done
                if (Closes)
                    return (int)NodraError.ENOTOPEN;
                int count = Native.nodra_receive(this, frames, (UIntPtr)max, timeoutMs);
                if (count <= 0)
                    return count;
                lock (gate)
                {
                    if (Closes)
                        return (int)NodraError.ENOTOPEN;
                    calls++;
                }
                try
                {
                    copy(frames, count);
                }
                finally
                {
                    lock (gate)
                    {
                        calls--;
                        Monitor.PulseAll(gate);
                    }
                }
                return count;
            }
            finally
            {
                if (added)
                    DangerousRelease();
                Interlocked.Exchange(ref receiving, 0);
            }
        }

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
                Destroy(handle, Context, frames);
            else
            {
                // From the finalizer or a handler: destroying waits for the worker (to free the
                // context only once no callback can look it up), so another thread does it.
                IntPtr native = handle, array = frames;
                GCHandle context = Context;
                ThreadPool.QueueUserWorkItem(_ => Destroy(native, context, array));
            }
            return true;
        }

        // The context is freed only once no callback can look it up any more.
        static void Destroy(IntPtr native, GCHandle context, IntPtr frames)
        {
            Native.nodra_destroy(native);
            if (frames != IntPtr.Zero)
                Marshal.FreeHGlobal(frames);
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

    /// <summary>The library's event of a pull session as a WaitHandle. It does not own the event:
    /// the session closes it, and disposing this leaves it open.</summary>
    sealed class SessionWaitHandle : WaitHandle
    {
        internal SessionWaitHandle(IntPtr native)
        {
            SafeWaitHandle = new SafeWaitHandle(native, false);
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
        internal delegate void BatchFn(IntPtr context, IntPtr frames, UIntPtr count);

        // One delegate for every session, alive as long as the program: no session's end can
        // free the thunk the worker is running in. The context finds the session.
        internal static readonly BatchFn DeliverBatch = DeliverFrames;

        /// <summary>The most frames one nodra_receive takes.</summary>
        internal const int BatchLimit = 32;

        internal static readonly int ViewSize = Marshal.SizeOf(typeof(FrameView));
        static readonly int CommandAt = Offset("command"), PayloadAt = Offset("payload"),
            LengthAt = Offset("length"), LocalAt = Offset("local_ip"), SourceAt = Offset("source_ip"),
            PortAt = Offset("source_port");

        static int Offset(string field)
        {
            return Marshal.OffsetOf(typeof(FrameView), field).ToInt32();
        }

        /// <summary>Frame <paramref name="index"/> of the library's array, field by field: no
        /// reflection, as Marshal.PtrToStructure has.</summary>
        internal static FrameView ReadView(IntPtr frames, int index)
        {
            var at = new IntPtr(frames.ToInt64() + (long)index * ViewSize);
            return new FrameView {
                command = (ushort)Marshal.ReadInt16(at, CommandAt),
                payload = Marshal.ReadIntPtr(at, PayloadAt),
                length = (uint)Marshal.ReadInt32(at, LengthAt),
                local_ip = (uint)Marshal.ReadInt32(at, LocalAt),
                source_ip = (uint)Marshal.ReadInt32(at, SourceAt),
                source_port = (ushort)Marshal.ReadInt16(at, PortAt),
            };
        }

        // The worker is the library's thread: once it has run managed code the runtime counts it
        // among its own, and would wait for it at exit unless it is a background thread.
        [ThreadStatic] static bool onWorker;

        /// <summary>Whether this thread is a worker inside a callback of any session: there the
        /// library never waits for a worker, and neither does the binding.</summary>
        internal static bool InCallback { get { return Delivering != null; } }

        /// <summary>The session whose handler runs on this thread, if any.</summary>
        [ThreadStatic] internal static SessionHandle Delivering;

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
                Delivering = handle;
                try
                {
                    session.Dispatch(frames, (int)count.ToUInt64());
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
        internal static extern int nodra_open_pull(SessionHandle s, uint localIp, ushort localPort, byte addrHigh);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_set_batch_callback(SessionHandle s, BatchFn fn, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_receive(SessionHandle s, IntPtr frames, UIntPtr max, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nodra_wait_handle(SessionHandle s);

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
