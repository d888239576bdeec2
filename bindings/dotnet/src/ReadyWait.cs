using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;

namespace Nodra
{
    /// <summary>A one-time wait for a pull session's wait handle that blocks no thread of its
    /// own: on Windows a thread-pool wait on the event, elsewhere one poll thread for every
    /// session's descriptor. Disposing it ends the wait and returns once nothing uses the handle.
    /// </summary>
    abstract class ReadyWait : IDisposable
    {
        public abstract void Dispose();

        internal static ReadyWait OnEvent(WaitHandle handle, Action ready)
        {
            return new EventWait(handle, ready);
        }

        internal static ReadyWait OnDescriptor(int descriptor, Action ready)
        {
            return new DescriptorWait(descriptor, ready);
        }

        sealed class EventWait : ReadyWait
        {
            readonly RegisteredWaitHandle registered;

            internal EventWait(WaitHandle handle, Action ready)
            {
                registered = ThreadPool.RegisterWaitForSingleObject(handle, (state, timedOut) => ready(),
                    null, Timeout.Infinite, true);
            }

            public override void Dispose()
            {
                using (var unused = new ManualResetEvent(false))
                {
                    if (registered.Unregister(unused))
                        unused.WaitOne();  // set once no callback of it runs any more
                }
            }
        }

        sealed class DescriptorWait : ReadyWait
        {
            readonly long id;

            internal DescriptorWait(int descriptor, Action ready)
            {
                id = Poller.Shared.Add(descriptor, ready);
            }

            public override void Dispose()
            {
                Poller.Shared.Remove(id);
            }
        }

        /// <summary>The one thread that polls the descriptors of every waiting receive, woken
        /// through a pipe when the set changes.</summary>
        sealed class Poller
        {
            static readonly Lazy<Poller> shared = new Lazy<Poller>(() => new Poller());

            internal static Poller Shared { get { return shared.Value; } }

            readonly object gate = new object();
            readonly Dictionary<long, KeyValuePair<int, Action>> waits =
                new Dictionary<long, KeyValuePair<int, Action>>();
            readonly int wakeRead, wakeWrite;
            long lastId, round;
            bool polling;

            Poller()
            {
                var pipe = new int[2];
                if (pipe_fds(pipe) != 0)
                    throw new InvalidOperationException("no pipe for the poll thread: error " + Marshal.GetLastWin32Error());
                wakeRead = pipe[0];
                wakeWrite = pipe[1];
                fcntl(wakeWrite, SetFlags, NonBlocking);  // a full pipe has wakes enough
                new Thread(Run) { IsBackground = true, Name = "nodra poll" }.Start();
            }

            internal long Add(int descriptor, Action ready)
            {
                lock (gate)
                {
                    long id = ++lastId;
                    waits.Add(id, new KeyValuePair<int, Action>(descriptor, ready));
                    Wake();
                    return id;
                }
            }

            // Once it returns, no poll uses the descriptor for this wait.
            internal void Remove(long id)
            {
                lock (gate)
                {
                    if (!waits.Remove(id) || !polling)
                        return;  // fired already, or not in the poll that runs
                    long now = round;
                    Wake();
                    while (polling && round == now)
                        Monitor.Wait(gate);
                }
            }

            void Wake()
            {
                write(wakeWrite, new byte[1], (UIntPtr)1);
            }

            void Run()
            {
                var drained = new byte[256];
                while (true)
                {
                    long[] ids;
                    PollFd[] fds;
                    lock (gate)
                    {
                        ids = waits.Keys.ToArray();
                        fds = new PollFd[ids.Length + 1];
                        fds[0] = new PollFd { Fd = wakeRead, Events = PollIn };
                        for (int i = 0; i < ids.Length; i++)
                            fds[i + 1] = new PollFd { Fd = waits[ids[i]].Key, Events = PollIn };
                        polling = true;
                    }
                    poll(fds, (UIntPtr)fds.Length, -1);  // EINTR: the next round
                    var ready = new List<Action>();
                    lock (gate)
                    {
                        polling = false;
                        round++;
                        Monitor.PulseAll(gate);
                        if (fds[0].Revents != 0)
                            read(wakeRead, drained, (UIntPtr)drained.Length);
                        for (int i = 0; i < ids.Length; i++)
                        {
                            KeyValuePair<int, Action> wait;
                            if (fds[i + 1].Revents != 0 && waits.TryGetValue(ids[i], out wait))
                            {
                                waits.Remove(ids[i]);
                                ready.Add(wait.Value);
                            }
                        }
                    }
                    foreach (Action action in ready)
                        action();
                }
            }

            [StructLayout(LayoutKind.Sequential)]
            struct PollFd
            {
                public int Fd;
                public short Events, Revents;
            }

            const short PollIn = 1;

            [DllImport("libc", SetLastError = true)]
            static extern int poll([In, Out] PollFd[] fds, UIntPtr count, int timeoutMs);

            [DllImport("libc", EntryPoint = "pipe", SetLastError = true)]
            static extern int pipe_fds([Out] int[] fds);

            const int SetFlags = 4, NonBlocking = 0x800;  // F_SETFL, O_NONBLOCK (Linux)

            [DllImport("libc")]
            static extern int fcntl(int fd, int command, int argument);

            [DllImport("libc")]
            static extern IntPtr read(int fd, byte[] buffer, UIntPtr count);

            [DllImport("libc")]
            static extern IntPtr write(int fd, byte[] buffer, UIntPtr count);
        }
    }
}
