// What the tests share: a session and its device on loopback, frames in plain C#, and checks
// that wait with a deadline.
using System;
using System.Collections.Concurrent;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using Nodra;

static class Loopback
{
    internal const string Host = "127.0.0.1";
    internal const int WaitMs = 5000;


    internal static void Expect(bool condition, string what)
    {
        if (!condition)
            throw new Exception("expected: " + what);
    }

    internal static void ExpectCode(NodraError code, Action action)
    {
        try
        {
            action();
        }
        catch (NodraException error)
        {
            Expect(error.Code == code, "code " + code + ", got " + error.Code + " (" + error.Message + ")");
            Expect(error.Message.Length > 0, "the library's text");
            return;
        }
        throw new Exception("expected NodraException " + code);
    }

    internal static void ExpectThrows<T>(Action action) where T : Exception
    {
        try
        {
            action();
        }
        catch (T)
        {
            return;
        }
        throw new Exception("expected " + typeof(T).Name);
    }

    internal static Frame Take(BlockingCollection<Frame> frames)
    {
        Frame frame;
        Expect(frames.TryTake(out frame, WaitMs), "a frame within " + WaitMs + " ms");
        return frame;
    }

    internal static void WaitUntil(Func<bool> condition, string what)
    {
        var deadline = DateTime.UtcNow.AddMilliseconds(WaitMs);
        while (!condition())
        {
            Expect(DateTime.UtcNow < deadline, what);
            Thread.Sleep(5);
        }
    }

    /// <summary>A session on 127.0.0.1 and a device on 127.0.0.2, on a port free on both.</summary>
    internal sealed class Rig : IDisposable
    {
        public readonly Session Session;
        public readonly Device Device;
        public ushort Port { get { return (ushort)Device.Bound.Port; } }

        public Rig(bool pull = false)
        {
            for (int attempt = 0; ; attempt++)
            {
                var device = new Device("127.0.0.2");
                try
                {
                    Session = pull ? Session.OpenPull(Host, (ushort)device.Bound.Port, 0x7F)
                        : new Session(Host, (ushort)device.Bound.Port, 0x7F);
                    Device = device;
                    return;
                }
                catch (NodraException error)
                {
                    device.Dispose();
                    if (error.Code != NodraError.EADDRINUSE || attempt == 20)
                        throw;
                }
            }
        }

        public BlockingCollection<Frame> Collect()
        {
            var frames = new BlockingCollection<Frame>();
            Session.FrameReceived += frames.Add;
            return frames;
        }

        public void Dispose()
        {
            Session.Dispose();
            Device.Dispose();
        }
    }

    internal sealed class Device : IDisposable
    {
        readonly Socket socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
        readonly IPEndPoint host;
        public readonly IPEndPoint Bound;

        // Port 0: the system picks one.
        public Device(string address, int port = 0, string hostAddress = Host)
        {
            socket.Bind(new IPEndPoint(IPAddress.Parse(address), port));
            socket.ReceiveTimeout = WaitMs;
            Bound = (IPEndPoint)socket.LocalEndPoint;
            host = new IPEndPoint(IPAddress.Parse(hostAddress), Bound.Port);
        }

        public void Send(byte[] datagram)
        {
            socket.SendTo(datagram, host);
        }

        public void SendTo(byte[] datagram, IPEndPoint to)
        {
            socket.SendTo(datagram, to);
        }

        public byte[] Receive(out IPEndPoint from)
        {
            var buffer = new byte[65536];
            EndPoint sender = new IPEndPoint(IPAddress.Any, 0);
            int size = socket.ReceiveFrom(buffer, ref sender);
            from = (IPEndPoint)sender;
            return buffer.Take(size).ToArray();
        }

        public void Dispose()
        {
            socket.Close();
        }
    }

    internal static class Wire
    {
        public static byte[] Encode(ushort command, byte[] payload)
        {
            var frame = new byte[payload.Length + 7];
            frame[0] = 0x11;
            frame[1] = (byte)(command >> 8);
            frame[2] = (byte)command;
            frame[3] = (byte)(payload.Length >> 8);
            frame[4] = (byte)payload.Length;
            payload.CopyTo(frame, 5);
            int sum = 0;
            for (int i = 1; i < 5 + payload.Length; i++)
                sum += frame[i];
            frame[5 + payload.Length] = (byte)(0x32 - sum);
            frame[6 + payload.Length] = 0x03;
            return frame;
        }
    }
}
