using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Nodra
{
    /// <summary>A session on one of this machine's IPv4 addresses and a UDP port. Frames from
    /// devices raise <see cref="FrameReceived"/> on the library's worker thread, one at a time;
    /// on a pull session (<see cref="OpenPull(string, ushort, byte)"/>) the host takes them on its
    /// own thread with <see cref="Receive"/> and <see cref="ReceiveMany"/>, or awaits them with
    /// <see cref="ReceiveAsync"/> and <see cref="ReceiveManyAsync"/>, instead. Sends go to
    /// <c>device | high &lt;&lt; 24</c> on the session's port; without a <c>high</c> it is the
    /// top byte of the session's own address (127 for 127.0.0.1).</summary>
    public sealed class Session : IDisposable
    {
        readonly SessionHandle handle;
        readonly IPEndPoint local;
        readonly uint localIp;
        readonly ushort localPort;
        readonly byte high;
        readonly object waitHandleGate = new object();
        SessionWaitHandle waitHandle;
        long batches;

        // One receiver at a time; the frames of a native batch that Receive() has not handed out
        // yet wait in backlog[backlogNext..backlogEnd) for the next receive of either kind.
        int receiving;
        readonly Frame[] backlog = new Frame[NativeMethods.BatchLimit];
        int backlogNext, backlogEnd;

        // Asynchronous receives waiting for datagrams; a close ends them first.
        readonly object pendingGate = new object();
        readonly HashSet<IPendingReceive> pending = new HashSet<IPendingReceive>();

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
        /// for a taken port, EADDRNOTAVAIL for an address that is not this machine's) and
        /// <see cref="ArgumentException"/> for text that is not a dotted IPv4 address.</summary>
        public Session(string local, ushort port, byte high)
            : this(NativeMethods.HostOrder(local, "local"), port, high, false) { }

        /// <summary>As <see cref="Session(string, ushort, byte)"/>, with the top byte of
        /// <paramref name="local"/> as the high byte.</summary>
        public Session(string local, ushort port) : this(NativeMethods.HostOrder(local, "local"), port, false) { }

        /// <summary>As <see cref="Session(string, ushort, byte)"/>, on an IPv4 address.</summary>
        public Session(IPAddress local, ushort port, byte high)
            : this(NativeMethods.HostOrder(local), port, high, false) { }

        /// <summary>As <see cref="Session(IPAddress, ushort, byte)"/>, with the top byte of
        /// <paramref name="local"/> as the high byte.</summary>
        public Session(IPAddress local, ushort port) : this(NativeMethods.HostOrder(local), port, false) { }

        /// <summary>Opens a pull session: no worker thread and no <see cref="FrameReceived"/>; the
        /// host takes the frames with <see cref="Receive"/>, <see cref="ReceiveMany"/> or their
        /// asynchronous forms, and may wait for them in its own loop on
        /// <see cref="NativeWaitHandle"/> (<see cref="WaitHandle"/> on Windows). The same arguments
        /// and exceptions as the constructor; sends, <see cref="Stats"/>, <see cref="Close"/> and
        /// <see cref="Dispose"/> work the same.</summary>
        public static Session OpenPull(string local, ushort port, byte high)
        {
            return new Session(NativeMethods.HostOrder(local, "local"), port, high, true);
        }

        /// <summary>A pull session with the top byte of <paramref name="local"/> as the high byte.</summary>
        public static Session OpenPull(string local, ushort port)
        {
            return new Session(NativeMethods.HostOrder(local, "local"), port, true);
        }

        /// <summary>A pull session on an IPv4 address.</summary>
        public static Session OpenPull(IPAddress local, ushort port, byte high)
        {
            return new Session(NativeMethods.HostOrder(local), port, high, true);
        }

        /// <summary>A pull session on an IPv4 address, with its top byte as the high byte.</summary>
        public static Session OpenPull(IPAddress local, ushort port)
        {
            return new Session(NativeMethods.HostOrder(local), port, true);
        }

        Session(uint localIp, ushort port, bool pull) : this(localIp, port, (byte)(localIp >> 24), pull) { }

        Session(uint localIp, ushort port, byte high, bool pull)
        {
            IsPull = pull;
            this.localIp = localIp;
            localPort = port;
            this.high = high;
            local = new IPEndPoint(NativeMethods.FromHostOrder(localIp), port);
            handle = NativeMethods.nodra_create();
            if (handle.IsInvalid)
                throw new NodraException(ErrorCode.ENOMEM);
            handle.Context = GCHandle.Alloc(this, GCHandleType.Weak);
            try
            {
                handle.AllocateFrames();  // also a worker session's: the library, not the binding, says EMODE
                IntPtr s = handle.Enter(this);
                try
                {
                    if (pull)
                        Check(NativeMethods.nodra_open_pull(s, localIp, port, high), s, OpenHint);
                    else
                    {
                        Check(NativeMethods.nodra_set_batch_callback(s, SessionHandle.DeliverBatch,
                            GCHandle.ToIntPtr(handle.Context)), s, null);
                        Check(NativeMethods.nodra_open(s, localIp, port, high), s, OpenHint);
                    }
                }
                finally
                {
                    handle.Leave();
                }
                SessionHandle.CloseAtExit(handle);
            }
            catch
            {
                handle.ReleaseNow = true;
                handle.Dispose();
                throw;
            }
        }

        /// <summary>The session's address and port.</summary>
        public IPEndPoint Local { get { return new IPEndPoint(local.Address, local.Port); } }

        /// <summary>The byte ORed into the top of every device address sent to.</summary>
        public byte High { get { return high; } }

        /// <summary>Whether the session was opened by <see cref="OpenPull(string, ushort, byte)"/>.</summary>
        public bool IsPull { get; }

        /// <summary>"Nodra.Session 127.0.0.1:47000 (pull)": what an ObjectDisposedException names.</summary>
        public override string ToString()
        {
            return "Nodra.Session " + local + (IsPull ? " (pull)" : " (worker)");
        }

        // ---- pull sessions ----

        /// <summary>On a pull session: waits up to <paramref name="timeoutMs"/> (0: not at all, -1:
        /// until a frame arrives or the session is closed) for a frame and returns it, or null when
        /// the time passed. It takes the datagrams waiting in a batch, as <see cref="ReceiveMany"/>
        /// does, and hands out the other frames of the batch in the following receives. Datagrams
        /// that fail the frame check are counted and skipped, and do not end the wait. Throws
        /// <see cref="NodraException"/> with ENOTOPEN once the session is closed and the frames
        /// taken before are handed out (also when a close on another thread ends the wait), EBUSY
        /// while another thread receives on the session, EMODE on a session that is not a pull
        /// session.</summary>
        public Frame Receive(int timeoutMs)
        {
            CheckTimeout(timeoutMs);
            BeginReceiving();
            try
            {
                if (backlogNext == backlogEnd)
                {
                    backlogNext = backlogEnd = 0;
                    int count = FirstFrames(backlog, 0, backlog.Length, timeoutMs);
                    if (count == 0)
                        return null;
                    backlogEnd = count;
                }
                Frame frame = backlog[backlogNext];
                backlog[backlogNext++] = null;
                return frame;
            }
            finally
            {
                EndReceiving();
            }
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
            CheckTimeout(timeoutMs);
            if (into.Length == 0)
                return 0;
            BeginReceiving();
            try
            {
                int filled = FromBacklog(into);
                int asked = Math.Min(into.Length - filled, NativeMethods.BatchLimit), last;
                if (filled == 0)
                    last = filled = FirstFrames(into, 0, asked, timeoutMs);
                else
                    last = asked;  // what else is queued, without waiting
                // A batch as large as asked for may have more queued behind it: take that too,
                // without waiting. A failure now is left for the next call, so that no frame
                // taken is lost.
                while (last == asked && filled < into.Length)
                {
                    asked = Math.Min(into.Length - filled, NativeMethods.BatchLimit);
                    last = ReceiveInto(into, filled, asked, 0, false);
                    if (last <= 0)
                        break;
                    filled += last;
                }
                return filled;
            }
            finally
            {
                EndReceiving();
            }
        }

        /// <summary>On a pull session: a task that completes with the next frame, without a thread
        /// blocked while it waits (the platform's wait on the wait handle: a thread-pool wait on
        /// Windows, one poll thread for every session on Linux). It is cancelled through
        /// <paramref name="cancellation"/>; a close of the session on another thread ends it with
        /// <see cref="NodraException"/> ENOTOPEN, and it fails as <see cref="Receive"/> does
        /// (EBUSY while another receive of either kind runs, EMODE on a worker session).</summary>
        public Task<Frame> ReceiveAsync(CancellationToken cancellation = default(CancellationToken))
        {
            return new PendingReceive<Frame>(this, (out Frame frame) => {
                frame = Receive(0);
                return frame != null;
            }).Start(cancellation);
        }

        /// <summary>On a pull session: a task that completes as <see cref="ReceiveMany"/> with a
        /// timeout returns, with the number of frames stored in <paramref name="into"/> (at least
        /// one), waiting as <see cref="ReceiveAsync"/> does.</summary>
        public Task<int> ReceiveManyAsync(Frame[] into, CancellationToken cancellation = default(CancellationToken))
        {
            if (into == null)
                throw new ArgumentNullException("into");
            if (into.Length == 0)
                throw new ArgumentException("no room for a frame", "into");
            return new PendingReceive<int>(this, (out int count) => {
                count = ReceiveMany(into, 0);
                return count > 0;
            }).Start(cancellation);
        }

        // Registers an asynchronous receive that waits; false once the session is closing.
        internal bool AddPending(IPendingReceive receive)
        {
            lock (pendingGate)
            {
                if (handle.CloseRequested)
                    return false;
                pending.Add(receive);
                return true;
            }
        }

        internal void RemovePending(IPendingReceive receive)
        {
            lock (pendingGate)
                pending.Remove(receive);
        }

        /// <summary>Calls <paramref name="ready"/> once the wait handle is ready, on no thread of
        /// its own; disposing the result ends the wait, and returns once nothing uses the handle.
        /// </summary>
        internal IDisposable WhenReady(Action ready)
        {
            if (NativeMethods.OnWindows)
                return ReadyWait.OnEvent(WaitHandle, ready);
            return ReadyWait.OnDescriptor(NativeWaitHandle.ToInt32(), ready);
        }

        void CheckTimeout(int timeoutMs)
        {
            if (timeoutMs < -1)
                throw new ArgumentOutOfRangeException("timeoutMs", "-1 (no limit) or more");
        }

        void BeginReceiving()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException(ToString());
            if (Interlocked.CompareExchange(ref receiving, 1, 0) != 0)
                throw new NodraException(NodraError.EBUSY);
        }

        void EndReceiving()
        {
            Interlocked.Exchange(ref receiving, 0);
        }

        int FromBacklog(Frame[] into)
        {
            int filled = 0;
            while (backlogNext < backlogEnd && filled < into.Length)
            {
                into[filled++] = backlog[backlogNext];
                backlog[backlogNext++] = null;
            }
            return filled;
        }

        // Receives until frames arrive or the time has passed; a receive that took only rejected
        // datagrams returns 0 early and is repeated with the time left of the same deadline.
        int FirstFrames(Frame[] into, int offset, int max, int timeoutMs)
        {
            long start = timeoutMs > 0 ? Stopwatch.GetTimestamp() : 0;
            int wait = timeoutMs;
            while (true)
            {
                int filled = ReceiveInto(into, offset, max, wait, true);
                if (filled > 0 || wait == 0)
                    return filled;
                if (timeoutMs > 0)
                    wait = (int)Math.Max(0, timeoutMs - (Stopwatch.GetTimestamp() - start) * 1000 / Stopwatch.Frequency);
            }
        }

        // One native receive into into[offset...], each frame copied out while its payload is
        // valid: a close on another thread waits for the copy. A failure throws, or with
        // throwing false returns the code.
        int ReceiveInto(Frame[] into, int offset, int max, int timeoutMs, bool throwing)
        {
            IntPtr s = handle.Enter(this);
            try
            {
                IntPtr frames = handle.Frames;
                int count = NativeMethods.nodra_receive(s, frames, (UIntPtr)max, timeoutMs);
                if (count > 0 && !handle.BeginCopy())
                    count = (int)NodraError.ENOTOPEN;  // arrived as a close began: gone with it
                else if (count > 0)
                {
                    try
                    {
                        for (int i = 0; i < count; i++)
                            into[offset + i] = NativeMethods.CopyFrame(frames, i, localIp, localPort);
                    }
                    finally
                    {
                        handle.EndCopy();
                    }
                }
                return throwing ? Check(count, s, null) : count;
            }
            finally
            {
                handle.Leave();
            }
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
                IntPtr s = handle.Enter(this);
                try
                {
                    long value = NativeMethods.nodra_wait_handle(s).ToInt64();
                    Check(value < 0 ? (int)value : 0, s, null);
                    return new IntPtr(value);
                }
                finally
                {
                    handle.Leave();
                }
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
                if (!NativeMethods.OnWindows)
                    throw new PlatformNotSupportedException(
                        "the wait handle is a descriptor here, not a WaitHandle: use NativeWaitHandle");
                IntPtr native = NativeWaitHandle;
                lock (waitHandleGate)
                    return waitHandle ?? (waitHandle = new SessionWaitHandle(native));
            }
        }

        // ---- sends and counters ----

        /// <summary>Sends the online check; returns the bytes sent (11).</summary>
        public int SendOnlineCheck(uint device)
        {
            IntPtr s = handle.Enter(this);
            try
            {
                return Sent(device, NativeMethods.nodra_send_online_check(s, device), s);
            }
            finally
            {
                handle.Leave();
            }
        }

        /// <summary>Sends the online check to an IPv4 address (with the high byte ORed in).</summary>
        public int SendOnlineCheck(IPAddress device)
        {
            return SendOnlineCheck(NativeMethods.HostOrder(device));
        }

        /// <summary>Sends the registration acknowledgement; returns the bytes sent (16).</summary>
        public int SendRegAck(uint device, uint value, byte code)
        {
            IntPtr s = handle.Enter(this);
            try
            {
                return Sent(device, NativeMethods.nodra_send_reg_ack(s, device, value, code), s);
            }
            finally
            {
                handle.Leave();
            }
        }

        /// <summary>Sends the registration acknowledgement to an IPv4 address.</summary>
        public int SendRegAck(IPAddress device, uint value, byte code)
        {
            return SendRegAck(NativeMethods.HostOrder(device), value, code);
        }

        /// <summary>Sends a frame with any command and payload (at most 65,535 bytes); returns the
        /// bytes sent (the payload's length + 7).</summary>
        public int SendFrame(uint device, ushort command, byte[] payload)
        {
            payload = payload ?? new byte[0];
            IntPtr s = handle.Enter(this);
            try
            {
                return Sent(device, NativeMethods.nodra_send_frame(s, device, command, payload,
                    (uint)payload.Length), s);
            }
            finally
            {
                handle.Leave();
            }
        }

        /// <summary>Sends a frame to an IPv4 address.</summary>
        public int SendFrame(IPAddress device, ushort command, byte[] payload)
        {
            return SendFrame(NativeMethods.HostOrder(device), command, payload);
        }

        /// <summary>Sends a frame to <paramref name="ip"/>:<paramref name="port"/> as given (the
        /// high byte is not ORed in), such as a frame's <see cref="Frame.Source"/>, so that an
        /// answer reaches a device that sends from another port or through a NAT; returns the
        /// bytes sent. Needs libnodra 1.3 or later: an older one throws
        /// <see cref="NotSupportedException"/>.</summary>
        public int SendFrameTo(uint ip, ushort port, ushort command, byte[] payload)
        {
            payload = payload ?? new byte[0];
            IntPtr s = handle.Enter(this);
            try
            {
                int result;
                try
                {
                    result = NativeMethods.nodra_send_frame_to(s, ip, port, command, payload, (uint)payload.Length);
                }
                catch (EntryPointNotFoundException)
                {
                    throw new NotSupportedException("libnodra " + Version + " has no nodra_send_frame_to: " +
                        "SendFrameTo needs libnodra 1.3 or later");
                }
                return Sent(ip, result, s, true);
            }
            finally
            {
                handle.Leave();
            }
        }

        /// <summary>Sends a frame to an IPv4 address and port as given.</summary>
        public int SendFrameTo(IPAddress ip, ushort port, ushort command, byte[] payload)
        {
            return SendFrameTo(NativeMethods.HostOrder(ip), port, command, payload);
        }

        /// <summary>Sends a frame to a dotted IPv4 address and port as given.</summary>
        public int SendFrameTo(string ip, ushort port, ushort command, byte[] payload)
        {
            return SendFrameTo(NativeMethods.HostOrder(ip, "ip"), port, command, payload);
        }

        /// <summary>The loaded library's version, e.g. "1.3.0".</summary>
        public static string Version { get { return Marshal.PtrToStringAnsi(NativeMethods.nodra_version()); } }

        /// <summary>The counters; after <see cref="Close"/>, the closed session's final counts.</summary>
        public Stats Stats
        {
            get
            {
                var stats = new Stats();
                IntPtr s = handle.Enter(this);
                try
                {
                    Check(NativeMethods.nodra_get_stats(s, out stats, (UIntPtr)Marshal.SizeOf(typeof(Stats))), s, null);
                }
                finally
                {
                    handle.Leave();
                }
                return stats;
            }
        }

        // ---- the end ----

        /// <summary>Ends the session: the worker has stopped and the socket is closed when it
        /// returns (from inside a handler, once the handler returns). Sends then throw
        /// <see cref="NodraException"/> with ENOTOPEN; the counters stay readable. A receive
        /// waiting on another thread ends with ENOTOPEN, an asynchronous one fails with it.
        /// </summary>
        public void Close()
        {
            EndPending();
            handle.CloseSession();
            ForgetWaitHandle();
        }

        /// <summary>Closes the session and frees it; safe from inside a handler. Any use afterwards
        /// but <see cref="Close"/> and <see cref="Dispose"/> throws
        /// <see cref="ObjectDisposedException"/> naming the session.</summary>
        public void Dispose()
        {
            Close();
            handle.ReleaseNow = true;
            handle.Dispose();
        }

        // Every asynchronous receive ends before the wait handle closes (Windows leaves a wait on
        // a closed event undefined; a descriptor number may be reused).
        void EndPending()
        {
            IPendingReceive[] waiting;
            lock (pendingGate)
            {
                handle.CloseRequested = true;
                waiting = new IPendingReceive[pending.Count];
                pending.CopyTo(waiting);
            }
            foreach (IPendingReceive receive in waiting)
                receive.Abort();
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

        // ---- results ----

        int Check(int result, IntPtr s, Func<NodraError, string> hint)
        {
            if (result >= 0)
                return result;
            var code = (NodraError)result;
            throw new NodraException(code, Math.Max(0, NativeMethods.nodra_os_error(s)),
                hint == null ? null : hint(code));
        }

        int Sent(uint device, int result, IntPtr s, bool whole = false)
        {
            uint address = whole ? device : device | (uint)high << 24;
            return Check(result, s, code => code == NodraError.ESEND && address >> 24 == 0
                ? "it went to " + NativeMethods.FromHostOrder(address) + ", which is no device's address: " +
                  "give the device's whole address" + (whole ? "" : ", or open the session with its top byte as the high byte")
                : null);
        }

        string OpenHint(NodraError code)
        {
            if (code == NodraError.EADDRNOTAVAIL)
                return local.Address + " is not an address of this machine";
            if (code == NodraError.EACCES && localPort < 1024)
                return "port " + localPort + " is below 1024, which needs privileges";
            return null;
        }

        // ---- the worker ----

        /// <summary>Receive batches delivered to the handlers so far.</summary>
        internal long Batches { get { return Interlocked.Read(ref batches); } }

        // One batch of the worker: each frame to the handlers in turn, none once the session is
        // told to stop.
        internal void Dispatch(IntPtr frames, int count)
        {
            Interlocked.Increment(ref batches);
            for (int i = 0; i < count && !handle.CloseRequested; i++)
            {
                Action<Frame> handlers = FrameReceived;
                if (handlers == null)
                    continue;
                Raise(handlers, NativeMethods.CopyFrame(frames, i, localIp, localPort));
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
}
