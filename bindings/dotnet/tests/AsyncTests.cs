// Awaiting frames on pull sessions, the end of those waits, and what the errors say.
using System;
using System.Linq;
using System.Net;
using System.Threading;
using System.Threading.Tasks;
using Nodra;
using NUnit.Framework;
using static Loopback;

[TestFixture]
public class AsyncTests
{
    // Waits on several sessions at once end as their frames arrive, each with its own frame;
    // rejected datagrams do not end a wait.
    [Test]
    public void ReceiveAsyncCompletesOnItsOwnSessionsFrame()
    {
        var rigs = Enumerable.Range(0, 4).Select(i => new Rig(pull: true)).ToArray();
        try
        {
            var waits = rigs.Select(rig => rig.Session.ReceiveAsync()).ToArray();
            var many = new Frame[8];
            using (var extra = new Rig(pull: true))
            {
                Task<int> several = extra.Session.ReceiveManyAsync(many);
                extra.Device.Send(new byte[] { 0x11, 0x00 });  // rejected
                Thread.Sleep(50);
                Expect(!several.IsCompleted, "a rejected datagram ended the wait");
                for (int i = 0; i < 3; i++)
                    extra.Device.Send(Wire.Encode((ushort)(100 + i), new byte[] { (byte)i }));
                Expect(several.Wait(WaitMs), "ReceiveManyAsync completed");
                var got = many.Take(several.Result).ToList();
                var rest = new Frame[8];
                for (int count; got.Count < 3 && (count = extra.Session.ReceiveMany(rest, WaitMs)) > 0; )
                    got.AddRange(rest.Take(count));
                Expect(got.Select(f => (int)f.Command).SequenceEqual(new[] { 100, 101, 102 }),
                    "the frames in order: " + string.Join(",", got.Select(f => f.Command)));
                Expect(extra.Session.Stats.RejectedShort == 1, "the rejected datagram counted");
            }
            for (int i = rigs.Length - 1; i >= 0; i--)
                rigs[i].Device.Send(Wire.Encode((ushort)i, new byte[] { (byte)i }));
            for (int i = 0; i < rigs.Length; i++)
            {
                Expect(waits[i].Wait(WaitMs), "wait " + i + " completed");
                Expect(waits[i].Result.Command == i && waits[i].Result.Source.Equals(rigs[i].Device.Bound),
                    "wait " + i + " got its own session's frame");
            }
        }
        finally
        {
            foreach (Rig rig in rigs)
                rig.Dispose();
        }
    }

    // A cancelled wait ends as cancelled and leaves the session as it was: the next frame is
    // there for the next receive.
    [Test]
    public void ACancelledWaitLeavesTheSessionUsable()
    {
        using (var rig = new Rig(pull: true))
        using (var cancel = new CancellationTokenSource())
        {
            Task<Frame> wait = rig.Session.ReceiveAsync(cancel.Token);
            Thread.Sleep(20);
            cancel.Cancel();
            ExpectCancelled(wait);
            using (var already = new CancellationTokenSource())
            {
                already.Cancel();
                ExpectCancelled(rig.Session.ReceiveManyAsync(new Frame[4], already.Token));
            }
            rig.Device.Send(Wire.Encode(7, new byte[] { 7 }));
            Frame frame = rig.Session.Receive(WaitMs);
            Expect(frame != null && frame.Command == 7, "the frame after the cancellation");
            Task<Frame> next = rig.Session.ReceiveAsync();
            rig.Device.Send(Wire.Encode(8, new byte[0]));
            Expect(next.Wait(WaitMs) && next.Result.Command == 8, "a later wait completes");
        }
    }

    // Close or Dispose on another thread ends the waits with ENOTOPEN, many times over; neither
    // hangs, and the port is free afterwards.
    [Test]
    public void ACloseOnAnotherThreadEndsTheWait()
    {
        foreach (bool dispose in new[] { false, true })
            for (int round = 0; round < 20; round++)
            {
                string what = (dispose ? "Dispose" : "Close") + ", round " + round + ": ";
                var rig = new Rig(pull: true);
                Task<int> wait = round % 2 == 0 ? rig.Session.ReceiveManyAsync(new Frame[4])
                    : rig.Session.ReceiveAsync().ContinueWith(task => task.Result == null ? 0 : 1);
                var closer = new Thread(() => {
                    if (dispose)
                        rig.Session.Dispose();
                    else
                        rig.Session.Close();
                });
                closer.Start();
                Expect(closer.Join(WaitMs), what + "the close returned");
                try
                {
                    Expect(wait.Wait(WaitMs), what + "the wait ended");
                    throw new Exception(what + "the wait completed with " + wait.Result);
                }
                catch (AggregateException error)
                {
                    Exception inner = error.Flatten().InnerExceptions.Single();
                    var code = inner as NodraException;
                    Expect(code != null && code.Code == NodraError.ENOTOPEN, what + "ended with " + inner);
                }
                ushort port = rig.Port;
                rig.Dispose();
                using (new Session(Host, port, 0)) { }  // the port is free again
            }
    }

    // A worker session has no frames to await, and a second receiver meets the first.
    [Test]
    public void AwaitingTheWrongSessionOrBesideAnotherReceiverFails()
    {
        using (var worker = new Rig())
        {
            Task<Frame> wait = worker.Session.ReceiveAsync();
            ExpectFailure(wait, NodraError.EMODE);
        }
        using (var rig = new Rig(pull: true))
        {
            var receiver = new Thread(() => rig.Session.Receive(WaitMs));
            receiver.Start();
            Task<Frame> wait = null;
            WaitUntil(() => {  // a probe before the receiver waits goes on waiting itself
                wait = rig.Session.ReceiveAsync();
                ((IAsyncResult)wait).AsyncWaitHandle.WaitOne(50);
                return wait.IsFaulted;
            }, "EBUSY while another thread receives");
            ExpectFailure(wait, NodraError.EBUSY);
            rig.Device.Send(Wire.Encode(1, new byte[0]));
            Expect(receiver.Join(WaitMs), "the receiver got its frame");
        }
    }

    // Receive() takes what is queued in one batch and hands it out frame by frame; ReceiveMany
    // goes on after it, in order; frames taken before a close are still handed out, then
    // ENOTOPEN.
    [Test]
    public void ReceiveHandsOutABatchInOrderAlsoAfterAClose()
    {
        using (var rig = new Rig(pull: true))
        {
            for (int i = 0; i < 10; i++)
                rig.Device.Send(Wire.Encode((ushort)i, new byte[] { (byte)i }));
            // On loopback a datagram is queued when the device's send returns.
            Expect(rig.Session.Receive(WaitMs).Command == 0, "the first frame");
            var many = new Frame[3];
            Expect(rig.Session.ReceiveMany(many, 0) == 3 && many.Select(f => (int)f.Command).SequenceEqual(new[] { 1, 2, 3 }),
                "ReceiveMany goes on in order: " + string.Join(",", many.Select(f => f.Command)));
            Expect(rig.Session.Receive(0).Command == 4, "and Receive after it");
            ulong taken = rig.Session.Stats.Frames;
            rig.Session.Close();
            int handedOut = 5;
            for (Frame frame; handedOut < (int)taken && (frame = rig.Session.Receive(0)) != null; handedOut++)
                Expect(frame.Command == handedOut, "frame " + handedOut + " after the close");
            Expect(handedOut == (int)taken, handedOut + " of the " + taken + " frames taken handed out");
            ExpectCode(NodraError.ENOTOPEN, () => rig.Session.Receive(0));
        }
    }

    // The exception names what failed and why: the system's text, a hint for a device address
    // with a zero top byte, the disposed session by its address.
    [Test]
    public void ErrorsSayWhatAndWhy()
    {
        using (var rig = new Rig())
        {
            try
            {
                new Session(Host, rig.Port, 0x7F);
                throw new Exception("a second session on a taken port opened");
            }
            catch (NodraException error)
            {
                Expect(error.Code == NodraError.EADDRINUSE && error.OsError > 0, "EADDRINUSE with the system's code");
                Expect(error.SystemMessage.Length > 0 && error.Message.Contains(error.SystemMessage),
                    "the system's text in the message: " + error.Message);
            }
            using (var zero = new Session("127.0.0.3", rig.Port, 0))
            {
                try
                {
                    zero.SendOnlineCheck(2);  // to 0.0.0.2
                    throw new Exception("a send to 0.0.0.2 went out");
                }
                catch (NodraException error)
                {
                    Expect(error.Code == NodraError.ESEND && error.Hint != null && error.Hint.Contains("0.0.0.2") &&
                        error.Message.EndsWith(error.Hint), "the hint: " + error.Message);
                }
            }
            ExpectThrows<ArgumentException>(() => new Session("localhost", rig.Port, 0));
            ExpectThrows<ArgumentException>(() => new Session(IPAddress.IPv6Loopback, rig.Port));
            ExpectThrows<ArgumentNullException>(() => new Session((IPAddress)null, rig.Port));
            rig.Session.Dispose();
            try
            {
                var unused = rig.Session.Stats;
                throw new Exception("Stats after Dispose did not throw");
            }
            catch (ObjectDisposedException error)
            {
                Expect(error.ObjectName == "Nodra.Session 127.0.0.1:" + rig.Port + " (worker)", "named: " + error.ObjectName);
            }
        }
    }

    // Without a high byte the session's own top byte is ORed in; an IPAddress is taken where
    // dotted text or a number is.
    [Test]
    public void AddressesAndTheDefaultHighByte()
    {
        using (var device = new Device("127.0.0.2"))
        using (var session = Session.OpenPull(IPAddress.Parse(Host), (ushort)device.Bound.Port))
        {
            Expect(session.High == 127 && session.IsPull, "high " + session.High);
            var expected = Wire.Encode(0x0002, new byte[] { 127, 0, 0, 2 });
            foreach (Func<int> send in new Func<int>[] {
                () => session.SendOnlineCheck(2), () => session.SendOnlineCheck(IPAddress.Parse("127.0.0.2")) })
            {
                Expect(send() == 11, "sent");
                IPEndPoint from;
                Expect(device.Receive(out from).SequenceEqual(expected), "to 127.0.0.2");
            }
            Expect(session.SendFrame(IPAddress.Parse("0.0.0.2"), 0x0101, new byte[] { 1 }) == 8, "a frame");
            IPEndPoint sender;
            Expect(device.Receive(out sender).SequenceEqual(Wire.Encode(0x0101, new byte[] { 1 })), "the frame");
        }
    }

    // A frame to any address and port as given, such as a frame's source: the high byte is not
    // ORed in, and the session's own port is not where it goes.
    [Test]
    public void SendFrameToReachesTheAddressAndPortAsGiven()
    {
        using (var rig = new Rig())
        using (var elsewhere = new Device("127.0.0.3"))  // a port of its own
        {
            var frames = rig.Collect();
            var port = (ushort)elsewhere.Bound.Port;
            foreach (Func<int> send in new Func<int>[] {
                () => rig.Session.SendFrameTo("127.0.0.3", port, 0x0101, new byte[] { 1 }),
                () => rig.Session.SendFrameTo(IPAddress.Parse("127.0.0.3"), port, 0x0101, new byte[] { 1 }),
                () => rig.Session.SendFrameTo(0x7F000003, port, 0x0101, new byte[] { 1 }) })
            {
                Expect(send() == 8, "sent");
                IPEndPoint from;
                Expect(elsewhere.Receive(out from).SequenceEqual(Wire.Encode(0x0101, new byte[] { 1 })) &&
                    from.Port == rig.Port, "the frame, from the session's port");
            }
            elsewhere.SendTo(Wire.Encode(0x0200, new byte[0]), new IPEndPoint(IPAddress.Parse(Host), rig.Port));
            Frame asked = Take(frames);
            rig.Session.SendFrameTo(asked.Source.Address, (ushort)asked.Source.Port, 0x0201, null);
            IPEndPoint answeredFrom;
            Expect(elsewhere.Receive(out answeredFrom).SequenceEqual(Wire.Encode(0x0201, new byte[0])), "the answer");
            ExpectCode(NodraError.EINVAL, () => rig.Session.SendFrameTo("127.0.0.3", 0, 1, null));
            ExpectThrows<ArgumentException>(() => rig.Session.SendFrameTo("127.0.0", port, 1, null));
        }
    }

    static void ExpectCancelled<T>(Task<T> task)
    {
        try
        {
            Expect(task.Wait(WaitMs), "the wait ended");
            throw new Exception("completed with " + task.Result);
        }
        catch (AggregateException error)
        {
            Expect(error.InnerException is TaskCanceledException && task.IsCanceled, "cancelled: " + error.InnerException);
        }
    }

    static void ExpectFailure<T>(Task<T> task, NodraError code)
    {
        try
        {
            Expect(task.Wait(WaitMs), "the wait ended");
            throw new Exception("completed with " + task.Result);
        }
        catch (AggregateException error)
        {
            var failure = error.InnerException as NodraException;
            Expect(failure != null && failure.Code == code, code + ", got " + error.InnerException);
        }
    }
}
