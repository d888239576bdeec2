// The binding against libnodra, on Debian's NUnit: a session on 127.0.0.1 and devices played by
// UDP sockets on 127.0.0.2 and up, on ports free on both (Loopback.cs).
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Nodra;
using NUnit.Framework;
using static Loopback;

[TestFixture]
public class SessionTests
{
    // ---- checks ----

    [Test]
    public void AFrameArrivesWithItsSender()
    {
        using (var rig = new Rig())
        {
            var frames = rig.Collect();
            byte[] payload = { 0x11, 0x03, 0x00, 0xFF };
            rig.Device.Send(Wire.Encode(0x0101, payload));
            Frame frame = Take(frames);
            Expect(frame.Command == 0x0101, "command " + frame.Command);
            Expect(frame.Payload.SequenceEqual(payload), "payload");
            Expect(frame.Local.Equals(new IPEndPoint(IPAddress.Parse(Host), rig.Port)), "local " + frame.Local);
            Expect(frame.Source.Equals(rig.Device.Bound), "source " + frame.Source);
            Expect(rig.Session.Local.Equals(frame.Local), "session's local " + rig.Session.Local);
        }
    }

    [Test]
    public void EachSessionGetsItsOwnFrames()
    {
        using (var rig = new Rig())
        using (var second = new Session("127.0.0.4", rig.Port, 0x7F))
        {
            var firstFrames = rig.Collect();
            var secondFrames = new BlockingCollection<Frame>();
            second.FrameReceived += secondFrames.Add;
            using (var other = new Device("127.0.0.3", rig.Port, "127.0.0.4"))
            {
                other.Send(Wire.Encode(2, new byte[] { 2 }));
                rig.Device.Send(Wire.Encode(1, new byte[] { 1 }));
                Frame toFirst = Take(firstFrames), toSecond = Take(secondFrames);
                Expect(toFirst.Command == 1 && toFirst.Source.Equals(rig.Device.Bound), "the first's frame");
                Expect(toSecond.Command == 2 && toSecond.Source.Equals(other.Bound), "the second's frame");
                Expect(toSecond.Local.Equals(new IPEndPoint(IPAddress.Parse("127.0.0.4"), rig.Port)),
                    "the second's address " + toSecond.Local);
                Frame extra;
                Expect(!firstFrames.TryTake(out extra, 50) && !secondFrames.TryTake(out extra, 0),
                    "no frame twice");
            }
        }
    }

    [Test]
    public void TheThreeSendsReachTheDevice()
    {
        using (var rig = new Rig())
        {
            byte[] device = { 127, 0, 0, 2 }; // 2 with the high byte 0x7F ORed in
            var sent = new[] {
                Tuple.Create(rig.Session.SendOnlineCheck(2), Wire.Encode(0x0002, device)),
                Tuple.Create(rig.Session.SendRegAck(2, 0x01020304, 7),
                    Wire.Encode(0x0080, device.Concat(new byte[] { 7, 1, 2, 3, 4 }).ToArray())),
                Tuple.Create(rig.Session.SendFrame(0x7F000002, 0x0101, new byte[] { 1, 2 }),
                    Wire.Encode(0x0101, new byte[] { 1, 2 })),
                Tuple.Create(rig.Session.SendFrame(2, 0x0303, null), Wire.Encode(0x0303, new byte[0])),
            };
            foreach (var pair in sent)
            {
                IPEndPoint from;
                byte[] datagram = rig.Device.Receive(out from);
                Expect(pair.Item1 == pair.Item2.Length, "count " + pair.Item1);
                Expect(datagram.SequenceEqual(pair.Item2), "bytes " + BitConverter.ToString(datagram));
                Expect(from.Equals(new IPEndPoint(IPAddress.Parse(Host), rig.Port)), "from " + from);
            }
        }
    }

    [Test]
    public void CountersSortTheDatagrams()
    {
        using (var rig = new Rig())
        {
            byte[] good = Wire.Encode(1, new byte[] { 9 });
            byte[] badChecksum = (byte[])good.Clone();
            badChecksum[badChecksum.Length - 2]++;
            foreach (var datagram in new[] { good, badChecksum, new byte[] { 0x11 } })
                rig.Device.Send(datagram);
            WaitUntil(() => rig.Session.Stats.Datagrams == 3, "three datagrams counted");
            rig.Session.SendOnlineCheck(2);
            rig.Session.Close();
            Stats stats = rig.Session.Stats; // the closed session's final counts
            Expect(stats.Frames == 1 && stats.FramesUndelivered == 0, "frames " + stats.Frames);
            Expect(stats.RejectedChecksum == 1 && stats.RejectedShort == 1, "rejected");
            Expect(stats.Sent == 1 && stats.SendFailures == 0, "sent " + stats.Sent);
        }
    }

    [Test]
    public void RefusedOpensAndClosedSendsThrow()
    {
        using (var rig = new Rig())
        {
            ExpectCode(ErrorCode.EADDRINUSE, () => new Session(Host, rig.Port, 0x7F));
            ExpectCode(ErrorCode.EADDRNOTAVAIL, () => new Session("192.0.2.1", rig.Port, 0x7F));
            ExpectCode(ErrorCode.EINVAL, () => new Session("0.0.0.0", rig.Port, 0x7F));
            ExpectCode(ErrorCode.EINVAL, () => rig.Session.SendFrame(2, 1, new byte[65536]));
            rig.Session.Close();
            ExpectCode(ErrorCode.ENOTOPEN, () => rig.Session.SendOnlineCheck(2));
            ExpectCode(ErrorCode.ENOTOPEN, () => rig.Session.SendRegAck(2, 1, 1));
            ExpectCode(ErrorCode.ENOTOPEN, () => rig.Session.SendFrame(2, 1, new byte[1]));
            rig.Session.Dispose();
            try
            {
                rig.Session.SendOnlineCheck(2);
                throw new Exception("a send after Dispose did not throw");
            }
            catch (ObjectDisposedException)
            {
            }
        }
    }

    [Test]
    public void AThrowingHandlerIsReportedAndDeliveryGoesOn()
    {
        using (var rig = new Rig())
        {
            var failures = new BlockingCollection<Exception>();
            var frames = new BlockingCollection<Frame>();
            rig.Session.HandlerFailed += failures.Add;
            rig.Session.FrameReceived += frame => {
                if (frame.Command == 1)
                    throw new InvalidOperationException("handler failed");
            };
            rig.Session.FrameReceived += frames.Add; // runs also for the frame the first one threw on
            rig.Device.Send(Wire.Encode(1, new byte[0]));
            rig.Device.Send(Wire.Encode(2, new byte[0]));
            Expect(Take(frames).Command == 1 && Take(frames).Command == 2, "both frames delivered");
            Exception failure;
            Expect(failures.TryTake(out failure, WaitMs) && failure is InvalidOperationException,
                "the handler's exception reported");
            Expect(failures.Count == 0, "one failure only");
        }
    }

    [Test]
    public void DisposingInsideTheHandlerEndsTheSession()
    {
        var rig = new Rig();
        var done = new ManualResetEventSlim();
        rig.Session.FrameReceived += frame => {
            rig.Session.Dispose();
            done.Set();
        };
        rig.Device.Send(Wire.Encode(1, new byte[0]));
        Expect(done.Wait(WaitMs), "the handler ran");
        WaitUntil(() => {
            try
            {
                new Session(Host, rig.Port, 0).Dispose();
                return true;
            }
            catch (NodraException)
            {
                return false;
            }
        }, "the port to be free again");
        rig.Dispose();
    }

    // The binding's own lists against include/nodra/nodra.h (NODRA_HEADER): the error codes by
    // name, value and order, and the counters of NODRA_COUNTER_LIST by name (as PascalCase) and
    // order.
    [Test]
    public void CodesAndCountersAreTheHeaders()
    {
        string path = Environment.GetEnvironmentVariable("NODRA_HEADER");
        Expect(!string.IsNullOrEmpty(path) && System.IO.File.Exists(path), "NODRA_HEADER names nodra.h");
        string header = System.IO.File.ReadAllText(path);

        var defined = Regex.Matches(header, @"#define NODRA_(E\w+) \((-\d+)\)").Cast<Match>()
            .Select(m => m.Groups[1].Value + "=" + m.Groups[2].Value).ToArray();
        var codes = Enum.GetValues(typeof(NodraError)).Cast<NodraError>()
            .OrderByDescending(code => (int)code).Select(code => code + "=" + (int)code).ToArray();
        Expect(defined.Length > 0 && defined.SequenceEqual(codes),
            "codes " + string.Join(" ", codes) + " as in the header: " + string.Join(" ", defined));

        Match body = Regex.Match(header, @"#define NODRA_COUNTER_LIST\(X\)(.*?)\n\n",
            RegexOptions.Singleline);
        Expect(body.Success, "NODRA_COUNTER_LIST in the header");
        var counters = Regex.Matches(body.Groups[1].Value, @"X\((\w+), """)
            .Cast<Match>().Select(m => string.Concat(m.Groups[1].Value.Split('_')
                .Select(word => char.ToUpperInvariant(word[0]) + word.Substring(1)))).ToArray();
        var fields = typeof(Stats).GetFields().OrderBy(field => Marshal.OffsetOf(typeof(Stats), field.Name).ToInt64())
            .Select(field => field.Name).ToArray();
        Expect(counters.Length > 0 && counters.SequenceEqual(fields),
            "counters " + string.Join(" ", fields) + " as in the header: " + string.Join(" ", counters));
        Expect(Marshal.SizeOf(typeof(Stats)) == 8 * counters.Length, "Stats is the header's size");
    }

    [Test]
    public void ACodePrintsByName()
    {
        var error = new NodraException(-3);
        Expect(error.Code == NodraError.EADDRINUSE && error.Code.ToString() == "EADDRINUSE",
            "code " + error.Code);
        Expect(new NodraException(-99).Code.ToString() == "-99", "an unknown code as its number");
    }

    // The handler and another thread end the same session at the same moment, each with Close or
    // Dispose, many times over: no crash, no hang, and once the other thread's call has returned
    // the session is over and its port is free.
    [Test]
    public void ClosingInTheHandlerAndOnAnotherThreadAtOnce()
    {
        var ends = new[] {
            new { Name = "Close", End = (Action<Session>)(session => session.Close()) },
            new { Name = "Dispose", End = (Action<Session>)(session => session.Dispose()) },
        };
        const int Rounds = 25;
        foreach (var inHandler in ends)
            foreach (var onThread in ends)
                for (int round = 0; round < Rounds; round++)
                {
                    string what = inHandler.Name + " in the handler, " + onThread.Name +
                        " on another thread, round " + round;
                    var rig = new Rig();
                    var entered = new ManualResetEventSlim();
                    var go = new ManualResetEventSlim();
                    var handled = new ManualResetEventSlim();
                    rig.Session.FrameReceived += frame => {
                        entered.Set();
                        go.Wait(WaitMs);
                        inHandler.End(rig.Session);
                        handled.Set();
                    };
                    rig.Device.Send(Wire.Encode(1, new byte[0]));
                    Expect(entered.Wait(WaitMs), what + ": the handler ran");
                    go.Set();
                    onThread.End(rig.Session);
                    Expect(handled.IsSet, what + ": the handler had returned");
                    using (new Session(Host, rig.Port, 0)) { }  // the port is free again
                    rig.Dispose();
                }
    }

    // Sends and Stats on other threads while the session closes either work or, once the close
    // has begun, throw with ENOTOPEN; the close returns and so do they.
    [Test]
    public void SendsAndStatsOnOtherThreadsWhileClosing()
    {
        for (int round = 0; round < 10; round++)
        {
            using (var rig = new Rig())
            {
                var failures = new ConcurrentQueue<Exception>();
                var started = new Barrier(3);
                Action<Action> use = call => {
                    started.SignalAndWait(WaitMs);
                    for (int i = 0; i < 200; i++)
                    {
                        try
                        {
                            call();
                        }
                        catch (NodraException error)
                        {
                            if (error.Code != NodraError.ENOTOPEN)
                                failures.Enqueue(error);
                        }
                        catch (Exception error)
                        {
                            failures.Enqueue(error);
                        }
                    }
                };
                var users = new[] {
                    new Thread(() => use(() => rig.Session.SendFrame(2, 1, new byte[] { 1 }))),
                    new Thread(() => use(() => { var unused = rig.Session.Stats; })),
                };
                foreach (var user in users)
                    user.Start();
                started.SignalAndWait(WaitMs);
                rig.Session.Close();
                foreach (var user in users)
                    Expect(user.Join(WaitMs), "round " + round + ": the calls returned");
                Expect(failures.IsEmpty, "round " + round + ": " + string.Join("; ", failures));
            }
        }
    }

    // A session dropped without Dispose, its worker still waiting for datagrams, is collected and
    // finalized without the finalizer thread waiting on the worker; its port comes free.
    [Test]
    public void AnUndisposedSessionIsFinalizedWithoutWaiting()
    {
        foreach (bool pull in new[] { false, true })
            DropAndCollect(pull);
    }

    static void DropAndCollect(bool pull)
    {
        ushort port;
        using (var device = new Device("127.0.0.2"))
        {
            port = (ushort)device.Bound.Port;
            if (pull)
                DropAPullSessionThatReceived(device);
            else
                DropASessionThatDelivered(device);
        }
        WaitUntil(() => {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            try
            {
                new Session(Host, port, 0).Dispose();
                return true;
            }
            catch (NodraException)
            {
                return false;
            }
        }, "the dropped " + (pull ? "pull " : "") + "session's port to be free again");
    }

    static void DropAPullSessionThatReceived(Device device)
    {
        var session = Session.OpenPull(Host, (ushort)device.Bound.Port, 0);
        device.Send(Wire.Encode(1, new byte[0]));
        Expect(session.Receive(WaitMs) != null, "a frame before the pull session is dropped");
    }

    static void DropASessionThatDelivered(Device device)
    {
        var session = new Session(Host, (ushort)device.Bound.Port, 0);
        var arrived = new ManualResetEventSlim();
        session.FrameReceived += frame => arrived.Set();
        device.Send(Wire.Encode(1, new byte[0]));
        Expect(arrived.Wait(WaitMs), "a frame before the session is dropped");
    }

    // ---- pull sessions ----

    // Well-formed frames among datagrams that break each rule of the frame check.
    static readonly byte[][] HostileMix = MakeHostileMix();

    static byte[][] MakeHostileMix()
    {
        byte[] good = Wire.Encode(7, new byte[] { 7, 7 });
        Func<Action<byte[]>, byte[]> broken = change => {
            var datagram = (byte[])good.Clone();
            change(datagram);
            return datagram;
        };
        return new[] {
            Wire.Encode(1, new byte[] { 1 }),
            broken(d => d[d.Length - 2]++),                    // checksum
            new byte[] { 0x11, 0x00 },                         // short
            broken(d => d[0] = 0x12),                          // start byte
            Wire.Encode(2, new byte[] { 2, 2 }),
            broken(d => d[d.Length - 1] = 0x04),               // end byte
            good.Concat(new byte[] { 0 }).ToArray(),           // length field
            new byte[0],                                       // empty
            Wire.Encode(3, new byte[5000]),                    // over the receive limit
            Wire.Encode(4, Enumerable.Range(0, 4089).Select(i => (byte)i).ToArray()),  // the largest
            Wire.Encode(0xFFFF, new byte[0]),
        };
    }

    static readonly ushort[] HostileMixAccepted = { 1, 2, 4, 0xFFFF };

    // Each way of reading takes exactly the accepted frames, in order, with their payloads, and
    // the counters sort the rest; sends and Stats work on a pull session as on any other.
    [Test]
    public void PullTakesTheAcceptedFramesOfAHostileMixInOrder()
    {
        var readers = new[] {
            new { Name = "ReceiveMany(64)", Read = (Func<Session, Frame[]>)(session => ReadMany(session, 64)) },
            new { Name = "ReceiveMany(3)", Read = (Func<Session, Frame[]>)(session => ReadMany(session, 3)) },
            new { Name = "Receive", Read = (Func<Session, Frame[]>)(session => {
                var frames = new List<Frame>();
                for (Frame frame; frames.Count < HostileMixAccepted.Length && (frame = session.Receive(WaitMs)) != null; )
                    frames.Add(frame);
                return frames.ToArray();
            }) },
        };
        foreach (var reader in readers)
        {
            using (var rig = new Rig(pull: true))
            {
                Expect(rig.Session.IsPull, "IsPull");
                foreach (byte[] datagram in HostileMix)
                    rig.Device.Send(datagram);
                Frame[] frames = reader.Read(rig.Session);
                string what = reader.Name + ": ";
                Expect(frames.Select(f => f.Command).SequenceEqual(HostileMixAccepted),
                    what + "commands " + string.Join(",", frames.Select(f => f.Command)));
                foreach (Frame frame in frames)
                {
                    byte[] sent = HostileMix.First(d => d.Length >= 7 && (d[1] << 8 | d[2]) == frame.Command);
                    Expect(frame.Payload.SequenceEqual(sent.Skip(5).Take(sent.Length - 7)), what + "payload of " + frame.Command);
                    Expect(frame.Source.Equals(rig.Device.Bound), what + "source " + frame.Source);
                    Expect(frame.Local.Equals(rig.Session.Local), what + "local " + frame.Local);
                }
                Expect(rig.Session.Receive(0) == null, what + "nothing more");
                Stats stats = rig.Session.Stats;
                Expect(stats.Datagrams == (ulong)HostileMix.Length && stats.Frames == 4 && stats.RejectedChecksum == 1 &&
                    stats.RejectedShort == 1 && stats.RejectedDelimiters == 2 && stats.RejectedLength == 1 &&
                    stats.Empty == 1 && stats.Oversized == 1 && stats.FramesUndelivered == 0,
                    what + "counters " + Describe(stats));
                Expect(rig.Session.SendOnlineCheck(2) == 11, what + "a send");
                IPEndPoint from;
                Expect(rig.Device.Receive(out from).SequenceEqual(Wire.Encode(2, new byte[] { 127, 0, 0, 2 })),
                    what + "the online check");
            }
        }
    }

    // Reads until the mix's accepted frames are in or a wait ends empty.
    static Frame[] ReadMany(Session session, int size)
    {
        var frames = new List<Frame>();
        var into = new Frame[size];
        for (int got; frames.Count < HostileMixAccepted.Length && (got = session.ReceiveMany(into, WaitMs)) > 0; )
            frames.AddRange(into.Take(got));
        return frames.ToArray();
    }

    // The library takes at most 32 datagrams a call; one ReceiveMany fills a larger array with
    // what is queued. On loopback a datagram is queued when the device's send returns.
    [Test]
    public void ReceiveManyTakesMoreThanOneNativeBatch()
    {
        const int Count = 100;
        using (var rig = new Rig(pull: true))
        {
            for (int i = 0; i < Count; i++)
                rig.Device.Send(Wire.Encode((ushort)i, new byte[] { (byte)i }));
            var into = new Frame[Count + 10];
            int first = rig.Session.ReceiveMany(into, WaitMs);
            Expect(first == Count, "one call took " + first + " of " + Count);
            Expect(Enumerable.Range(0, Count).All(i => into[i].Command == i && into[i].Payload[0] == (byte)i),
                "in order, each with its payload");
            Expect(into[Count] == null, "nothing stored past the frames");
        }
    }

    // Timeouts 0, N and -1; rejected datagrams neither end a wait early nor count as frames.
    [Test]
    public void ReceiveWaitsAsLongAsItsTimeout()
    {
        using (var rig = new Rig(pull: true))
        {
            var clock = Stopwatch.StartNew();
            Expect(rig.Session.Receive(0) == null && rig.Session.ReceiveMany(new Frame[4], 0) == 0, "0: nothing waiting");

            foreach (bool withGarbage in new[] { false, true })
            {
                if (withGarbage)
                    rig.Device.Send(new byte[] { 0x11 });
                clock.Restart();
                Expect(rig.Session.Receive(150) == null, "150 ms: no frame");
                Expect(clock.ElapsedMilliseconds >= 145, "waited " + clock.ElapsedMilliseconds + " ms of 150" +
                    (withGarbage ? " after a rejected datagram" : ""));
            }
            Expect(rig.Session.Stats.RejectedShort == 1, "the rejected datagram counted");

            var receiving = new ManualResetEventSlim();
            Frame late = null;
            var receiver = new Thread(() => {
                receiving.Set();
                late = rig.Session.Receive(-1);
            });
            receiver.Start();
            Expect(receiving.Wait(WaitMs), "the receiver started");
            rig.Device.Send(new byte[] { 0x11, 0x00 });
            rig.Device.Send(Wire.Encode(9, new byte[] { 9 }));
            Expect(receiver.Join(WaitMs), "-1: returned once a frame arrived");
            Expect(late != null && late.Command == 9, "-1: the frame, past the rejected datagram");
        }
    }

    // Close or Dispose on another thread ends a receive loop, whether it waits in the library
    // (quiet) or is busy taking and copying frames (a device sending meanwhile): the receive
    // throws ENOTOPEN (or, once disposed before a receive reached the library,
    // ObjectDisposedException), and no copy reads a payload the close has freed.
    [Test]
    public void AStopOnAnotherThreadWakesABlockedReceive()
    {
        var ends = new[] {
            new { Name = "Close", End = (Action<Session>)(session => session.Close()), Disposes = false },
            new { Name = "Dispose", End = (Action<Session>)(session => session.Dispose()), Disposes = true },
        };
        foreach (var end in ends)
            foreach (bool flowing in new[] { false, true })
                for (int round = 0; round < 5; round++)
                {
                    string what = end.Name + (flowing ? " with frames flowing" : " while waiting") + ", round " + round + ": ";
                    using (var rig = new Rig(pull: true))
                    {
                        var receiving = new ManualResetEventSlim();
                        Exception ended = null;
                        var receiver = new Thread(() => {
                            var into = new Frame[64];
                            try
                            {
                                if (!flowing)
                                    receiving.Set();
                                while (true)
                                    if (rig.Session.ReceiveMany(into, -1) > 0)
                                        receiving.Set();
                            }
                            catch (Exception error)
                            {
                                ended = error;
                            }
                        });
                        var sender = new Thread(() => {
                            for (int i = 0; flowing && i < 20000 && !receiver.Join(0); i++)
                                rig.Device.Send(Wire.Encode((ushort)i, new byte[64]));
                        });
                        receiver.Start();
                        sender.Start();
                        Expect(receiving.Wait(WaitMs), what + "the receiver started");
                        Thread.Sleep(flowing ? 1 : 20);  // most quiet rounds then close a receive already waiting
                        end.End(rig.Session);
                        Expect(receiver.Join(WaitMs) && sender.Join(WaitMs), what + "the receive returned");
                        var code = ended as NodraException;
                        Expect((code != null && code.Code == NodraError.ENOTOPEN) ||
                            (end.Disposes && ended is ObjectDisposedException), what + "ended with " + ended);
                    }
                }
    }

    // While one thread waits in Receive(-1), another's receive gets EBUSY; the first is unharmed.
    [Test]
    public void ASecondReceiverAtOnceGetsEBUSY()
    {
        using (var rig = new Rig(pull: true))
        {
            Frame first = null;
            var receiver = new Thread(() => {
                // The main thread's probes hold the session for a moment too: wait through them.
                for (var deadline = DateTime.UtcNow.AddMilliseconds(WaitMs); DateTime.UtcNow < deadline; )
                {
                    try
                    {
                        first = rig.Session.Receive(-1);
                        return;
                    }
                    catch (NodraException error)
                    {
                        if (error.Code != NodraError.EBUSY)
                            throw;
                    }
                }
            });
            receiver.Start();
            bool busy = false;
            WaitUntil(() => {
                try
                {
                    Expect(rig.Session.Receive(0) == null, "a probe took no frame");
                }
                catch (NodraException error)
                {
                    Expect(error.Code == NodraError.EBUSY, "EBUSY, got " + error.Code);
                    busy = true;
                }
                return busy;
            }, "EBUSY while another thread receives");
            rig.Device.Send(Wire.Encode(5, new byte[] { 5 }));
            Expect(receiver.Join(WaitMs) && first != null && first.Command == 5, "the first receiver got the frame");
        }
    }

    // Receive, ReceiveMany and the wait handle belong to open pull sessions.
    [Test]
    public void PullCallsOnTheWrongSessionThrow()
    {
        var calls = new[] {
            new { Name = "Receive", Call = (Action<Session>)(session => session.Receive(0)) },
            new { Name = "ReceiveMany", Call = (Action<Session>)(session => session.ReceiveMany(new Frame[4], 0)) },
            new { Name = "NativeWaitHandle", Call = (Action<Session>)(session => { var unused = session.NativeWaitHandle; }) },
        };
        using (var worker = new Rig())
        using (var pull = new Rig(pull: true))
        {
            Expect(!worker.Session.IsPull, "a worker session is not a pull session");
            Expect(pull.Session.NativeWaitHandle.ToInt64() >= 0, "a pull session's descriptor");
            ExpectThrows<ArgumentNullException>(() => pull.Session.ReceiveMany(null, 0));
            ExpectThrows<ArgumentOutOfRangeException>(() => pull.Session.Receive(-2));
            if (Environment.OSVersion.Platform != PlatformID.Win32NT)
                ExpectThrows<PlatformNotSupportedException>(() => { var unused = pull.Session.WaitHandle; });
            pull.Session.Close();
            foreach (var call in calls)
            {
                ExpectCode(NodraError.EMODE, () => call.Call(worker.Session));
                ExpectCode(NodraError.ENOTOPEN, () => call.Call(pull.Session));
            }
        }
    }

    [StructLayout(LayoutKind.Sequential)]
    struct PollFd
    {
        public int Fd;
        public short Events, Revents;
    }

    const short POLLIN = 1;

    [DllImport("libc")]
    static extern int poll([In, Out] PollFd[] fds, UIntPtr count, int timeoutMs);

    static bool Readable(IntPtr descriptor, int timeoutMs)
    {
        var fds = new[] { new PollFd { Fd = descriptor.ToInt32(), Events = POLLIN } };
        int ready = poll(fds, (UIntPtr)1, timeoutMs);
        Expect(ready >= 0, "poll");
        return ready == 1 && (fds[0].Revents & POLLIN) != 0;
    }

    // Linux: the descriptor polls readable while datagrams wait, and not once they are taken.
    [Test]
    public void TheDescriptorIsReadableWhileDatagramsWait()
    {
        if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            return;  // a Windows event, not a descriptor
        using (var rig = new Rig(pull: true))
        {
            IntPtr descriptor = rig.Session.NativeWaitHandle;
            Expect(!Readable(descriptor, 0), "not readable with nothing waiting");
            rig.Device.Send(Wire.Encode(1, new byte[0]));
            rig.Device.Send(new byte[] { 0x11 });
            Expect(Readable(descriptor, WaitMs), "readable while datagrams wait");
            Expect(Readable(descriptor, 0), "still readable: level-triggered");
            Expect(rig.Session.ReceiveMany(new Frame[8], 0) == 1, "the frame taken");
            Expect(!Readable(descriptor, 0), "not readable once drained");
        }
    }

    // The session's WaitHandle wraps the library's event without owning it: waits see it, and
    // disposing the wrapper leaves the event open. Shown with an event of the runtime's own.
    [Test]
    public void TheWaitHandleDoesNotOwnTheEvent()
    {
        using (var owner = new ManualResetEvent(false))
        using (var other = new ManualResetEvent(false))
        {
            var view = new SessionWaitHandle(owner.SafeWaitHandle.DangerousGetHandle());
            Expect(!view.WaitOne(0), "not signalled");
            owner.Set();
            Expect(WaitHandle.WaitAny(new WaitHandle[] { other, view }, WaitMs) == 1, "WaitAny sees it signalled");
            view.Dispose();
            owner.Reset();
            Expect(!owner.WaitOne(0), "reset after the wrapper's dispose");
            owner.Set();
            Expect(owner.WaitOne(0), "the event itself still works");
        }
    }

    // Frames queued while a handler runs reach the next handlers in batches: every frame once, in
    // order, in fewer managed transitions than frames.
    [Test]
    public void FrameReceivedComesInBatchesThatAddUpToTheFramesSent()
    {
        const int Count = 300;
        using (var rig = new Rig())
        {
            var release = new ManualResetEventSlim();
            var seen = new BlockingCollection<Frame>();
            rig.Session.FrameReceived += frame => {
                if (frame.Command == 0)
                    release.Wait(WaitMs);  // the rest queue up meanwhile
                seen.Add(frame);
            };
            for (int i = 0; i < Count; i++)
                rig.Device.Send(Wire.Encode((ushort)i, new byte[] { (byte)i }));
            release.Set();
            var frames = Enumerable.Range(0, Count).Select(i => Take(seen)).ToArray();
            Frame extra;
            Expect(!seen.TryTake(out extra, 50), "no frame twice");
            Expect(frames.Select(f => (int)f.Command).SequenceEqual(Enumerable.Range(0, Count)), "in order");
            long batches = rig.Session.Batches;
            Expect(batches >= 1 && batches <= Count / 4, batches + " batches for " + Count + " frames");
            Stats stats = rig.Session.Stats;
            Expect(stats.Frames == Count && stats.FramesUndelivered == 0, "counters " + Describe(stats));
        }
    }

    // A receiving thread pulls while the main thread sends and collects: every frame arrives once,
    // in order, its payload intact long after later receives.
    [Test]
    public void ACollectionDuringAPullLoopLosesNothing()
    {
        const int Rounds = 10, PerRound = 50, Count = Rounds * PerRound;
        using (var rig = new Rig(pull: true))
        {
            var frames = new List<Frame>();
            var receiver = new Thread(() => {
                var into = new Frame[16];
                for (var deadline = DateTime.UtcNow.AddMilliseconds(4 * WaitMs); frames.Count < Count && DateTime.UtcNow < deadline; )
                {
                    int got = rig.Session.ReceiveMany(into, 100);
                    frames.AddRange(into.Take(got));
                    new byte[8192].CopyTo(new byte[16384], 0);
                }
            });
            receiver.Start();
            for (int round = 0; round < Rounds; round++)
            {
                for (int i = 0; i < PerRound; i++)
                    rig.Device.Send(Wire.Encode((ushort)(round * PerRound + i), PayloadOf(round * PerRound + i)));
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            Expect(receiver.Join(5 * WaitMs), "the receiver ended");
            Expect(frames.Count == Count, frames.Count + " of " + Count + " frames");
            for (int n = 0; n < Count; n++)
                Expect(frames[n].Command == n && frames[n].Payload.SequenceEqual(PayloadOf(n)), "frame " + n + " intact");
        }
    }

    static byte[] PayloadOf(int n)
    {
        return Enumerable.Range(0, 40).Select(i => (byte)(n * 7 + i)).ToArray();
    }

    static string Describe(Stats stats)
    {
        return string.Join(" ", typeof(Stats).GetFields().Select(field => field.Name + "=" + field.GetValue(stats)));
    }
}
