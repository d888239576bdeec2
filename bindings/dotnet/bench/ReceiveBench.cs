// Frames per second a .NET program on Mono receives through nodra, beside a UdpClient loop.
// nodra-flood (native senders on 127.0.0.2 and up, sendmmsg batches) floods 127.0.0.1; each
// receiver in turn takes frames for a window and counts them:
//   ReceiveMany (batch 64)  a pull session, ReceiveMany into 64 frames on the program's thread
//   Receive()               the same session kind, one frame a call
//   FrameReceived           a worker session; the library hands each receive batch over at once
//   UdpClient.Receive       a socket and a Receive loop doing the frame check in C#
// Every receiver ends with the same Frame (command, payload copy, sender) and the same work on it.
// The receivers run in turn within each repetition, starting with a different one each time;
// figures are medians over the repetitions, ratios to the UdpClient loop of the same repetition.
//
//   mono ReceiveBench.exe --flood PATH [--reps N] [--seconds S] [--senders N] [--out FILE]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Threading;
using Nodra;

static class ReceiveBench
{
    const string Host = "127.0.0.1";
    const int ReceiveQueue = 1 << 20;  // what the library asks for its socket
    const int PollMs = 100;            // how long a receive waits, so that a loop sees its stop

    static int Main(string[] args)
    {
        var options = new Options(args);
        if (options.Flood == null || !File.Exists(options.Flood))
        {
            Console.Error.WriteLine("usage: ReceiveBench.exe --flood PATH [--reps N] [--seconds S] [--senders N] [--out FILE]");
            return 2;
        }
        var receivers = new[] {
            new Kind("ReceiveMany (batch 64)", port => new PullLoop(port, 64)),
            new Kind("Receive()", port => new PullLoop(port, 1)),
            new Kind("FrameReceived", port => new Handler(port)),
            new Kind("UdpClient.Receive", port => new UdpLoop(port)),
        };
        Kind reference = receivers.Last();
        string loadBefore = LoadAverage();
        var offered = new List<double>();
        for (int rep = 0; rep < options.Reps; rep++)
        {
            var rates = new Dictionary<Kind, double>();
            foreach (Kind kind in receivers.Skip(rep % receivers.Length).Concat(receivers.Take(rep % receivers.Length)))
            {
                Run run = Measure(kind, options);
                rates[kind] = run.Rate;
                kind.Rates.Add(run.Rate);
                kind.CpuPerFrame.Add(run.CpuUsPerFrame);
                offered.Add(run.Offered);
            }
            foreach (Kind kind in receivers)
                kind.Ratios.Add(rates[kind] / rates[reference]);
        }
        var lines = new List<string> {
            string.Format("{0:yyyy-MM-dd HH:mm} UTC; {1}; Mono {2}; load average {3} before, {4} after",
                DateTime.UtcNow, Machine(), MonoVersion(), loadBefore, LoadAverage()),
            string.Format("nodra {0}; {1} native senders (nodra-flood, sendmmsg), 23-byte frames, {2} s windows, " +
                "{3} repetitions, medians; offered {4:N0} frames/s", NodraVersion(), options.Senders, options.Seconds,
                options.Reps, Median(offered)),
            "",
            "| receiver | frames/s | ratio to UdpClient.Receive | CPU µs per frame |",
            "|---|---:|---:|---:|",
        };
        lines.AddRange(receivers.Select(kind => string.Format("| {0} | {1:N0} | {2:F2} | {3:F2} |",
            kind.Name, Median(kind.Rates), Median(kind.Ratios), Median(kind.CpuPerFrame))));
        foreach (string line in lines)
            Console.WriteLine(line);
        if (options.Out != null)
            File.WriteAllLines(options.Out, lines);
        return 0;
    }

    struct Run
    {
        public double Rate, CpuUsPerFrame, Offered;
    }

    // One receiver against one flood: frames/s and the process's CPU per frame over the window,
    // once frames flow.
    static Run Measure(Kind kind, Options options)
    {
        ushort port = FreePort();
        using (IReceiver receiver = kind.Open(port))
        {
            var flood = Process.Start(new ProcessStartInfo(options.Flood,
                string.Format("{0} {1} {2}", port, options.Senders, options.Seconds + 1.5)) {
                UseShellExecute = false, RedirectStandardOutput = true });
            var deadline = DateTime.UtcNow.AddSeconds(10);
            while (receiver.Frames == 0 && DateTime.UtcNow < deadline)
                Thread.Sleep(1);
            if (receiver.Frames == 0)
                throw new Exception(kind.Name + ": no frame arrived");
            Thread.Sleep(300);  // past the start
            var self = Process.GetCurrentProcess();
            TimeSpan cpuBefore = self.TotalProcessorTime;
            long before = receiver.Frames;
            var clock = Stopwatch.StartNew();
            Thread.Sleep(TimeSpan.FromSeconds(options.Seconds));
            long frames = receiver.Frames - before;
            double seconds = clock.Elapsed.TotalSeconds;
            self.Refresh();
            double cpuUs = (self.TotalProcessorTime - cpuBefore).TotalMilliseconds * 1000;
            string[] sent = flood.StandardOutput.ReadToEnd().Trim().Split(' ');
            flood.WaitForExit();
            return new Run {
                Rate = frames / seconds,
                CpuUsPerFrame = frames > 0 ? cpuUs / frames : double.NaN,
                Offered = sent.Length == 2 ? double.Parse(sent[0]) / double.Parse(sent[1]) : double.NaN,
            };
        }
    }

    interface IReceiver : IDisposable
    {
        long Frames { get; }
    }

    sealed class Kind
    {
        public readonly string Name;
        public readonly Func<ushort, IReceiver> Open;
        public readonly List<double> Rates = new List<double>(), Ratios = new List<double>(),
            CpuPerFrame = new List<double>();

        public Kind(string name, Func<ushort, IReceiver> open)
        {
            Name = name;
            Open = open;
        }
    }

    // What every receiver does with a frame.
    static long work;

    static void Consume(Frame frame)
    {
        work += frame.Command + frame.Payload.Length;
    }

    // A loop on a thread of its own, counting frames until stopped.
    abstract class Loop : IReceiver
    {
        readonly Thread thread;
        volatile bool running = true;
        long frames;

        public long Frames { get { return Interlocked.Read(ref frames); } }

        protected Loop()
        {
            thread = new Thread(() => {
                while (running)
                    Interlocked.Add(ref frames, Take());
            });
        }

        protected void Start()
        {
            thread.Start();
        }

        // Frames taken by one receive, 0 when its wait ended.
        protected abstract int Take();

        protected abstract void Close();

        public void Dispose()
        {
            running = false;
            thread.Join();
            Close();
        }
    }

    sealed class PullLoop : Loop
    {
        readonly Session session;
        readonly Frame[] into;

        public PullLoop(ushort port, int batch)
        {
            session = Session.OpenPull(Host, port, 0x7F);
            into = new Frame[batch];
            Start();
        }

        protected override int Take()
        {
            if (into.Length == 1)
            {
                Frame frame = session.Receive(PollMs);
                if (frame == null)
                    return 0;
                Consume(frame);
                return 1;
            }
            int count = session.ReceiveMany(into, PollMs);
            for (int i = 0; i < count; i++)
                Consume(into[i]);
            return count;
        }

        protected override void Close()
        {
            session.Dispose();
        }
    }

    sealed class Handler : IReceiver
    {
        readonly Session session;
        long frames;

        public long Frames { get { return Interlocked.Read(ref frames); } }

        public Handler(ushort port)
        {
            session = new Session(Host, port, 0x7F);
            session.FrameReceived += frame => {
                Consume(frame);
                Interlocked.Increment(ref frames);
            };
        }

        public void Dispose()
        {
            session.Dispose();
        }
    }

    sealed class UdpLoop : Loop
    {
        readonly UdpClient client;
        readonly IPEndPoint local;

        public UdpLoop(ushort port)
        {
            local = new IPEndPoint(IPAddress.Parse(Host), port);
            client = new UdpClient(local);
            client.Client.ReceiveBufferSize = ReceiveQueue;
            client.Client.ReceiveTimeout = PollMs;
            Start();
        }

        protected override int Take()
        {
            var source = new IPEndPoint(IPAddress.Any, 0);
            byte[] datagram;
            try
            {
                datagram = client.Receive(ref source);
            }
            catch (SocketException)
            {
                return 0;  // the wait ended
            }
            Frame frame = Accept(datagram, local, source);
            if (frame == null)
                return 0;
            Consume(frame);
            return 1;
        }

        protected override void Close()
        {
            client.Close();
        }
    }

    // The library's frame check: start and end byte, length field, checksum.
    static Frame Accept(byte[] datagram, IPEndPoint local, IPEndPoint source)
    {
        int length = datagram.Length;
        if (length < 7 || length > 4096 || datagram[0] != 0x11 || datagram[length - 1] != 0x03)
            return null;
        int payloadLength = datagram[3] << 8 | datagram[4];
        if (payloadLength != length - 7)
            return null;
        int sum = 0;
        for (int i = 1; i < length - 2; i++)
            sum += datagram[i];
        if ((byte)(sum + datagram[length - 2]) != 0x32)
            return null;
        var payload = new byte[payloadLength];
        Buffer.BlockCopy(datagram, 5, payload, 0, payloadLength);
        return new Frame((ushort)(datagram[1] << 8 | datagram[2]), payload, local, source);
    }

    static ushort FreePort()
    {
        using (var probe = new UdpClient(new IPEndPoint(IPAddress.Parse(Host), 0)))
            return (ushort)((IPEndPoint)probe.Client.LocalEndPoint).Port;
    }

    static double Median(List<double> values)
    {
        var sorted = values.Where(v => !double.IsNaN(v)).OrderBy(v => v).ToArray();
        if (sorted.Length == 0)
            return double.NaN;
        int middle = sorted.Length / 2;
        return sorted.Length % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    static string Machine()
    {
        string model = File.ReadLines("/proc/cpuinfo").Where(line => line.StartsWith("model name"))
            .Select(line => line.Substring(line.IndexOf(':') + 1).Trim()).FirstOrDefault() ?? "unknown CPU";
        return string.Format("{0}, {1} CPUs, Linux {2}", model, Environment.ProcessorCount,
            File.ReadAllText("/proc/sys/kernel/osrelease").Trim());
    }

    static string LoadAverage()
    {
        return string.Join(" ", File.ReadAllText("/proc/loadavg").Split(' ').Take(3));
    }

    static string MonoVersion()
    {
        Type runtime = Type.GetType("Mono.Runtime");
        MethodInfo name = runtime == null ? null
            : runtime.GetMethod("GetDisplayName", BindingFlags.NonPublic | BindingFlags.Static);
        return name == null ? "unknown" : (string)name.Invoke(null, null);
    }

    static string NodraVersion()
    {
        return System.Runtime.InteropServices.Marshal.PtrToStringAnsi(nodra_version());
    }

    [System.Runtime.InteropServices.DllImport("nodra")]
    static extern IntPtr nodra_version();

    sealed class Options
    {
        public string Flood, Out;
        public int Reps = 5, Senders = 12;
        public double Seconds = 2;

        public Options(string[] args)
        {
            for (int i = 0; i + 1 < args.Length; i += 2)
            {
                string value = args[i + 1];
                switch (args[i])
                {
                    case "--flood": Flood = value; break;
                    case "--out": Out = value; break;
                    case "--reps": Reps = int.Parse(value); break;
                    case "--senders": Senders = int.Parse(value); break;
                    case "--seconds": Seconds = double.Parse(value, System.Globalization.CultureInfo.InvariantCulture); break;
                    default: throw new ArgumentException("unknown option " + args[i]);
                }
            }
        }
    }
}
