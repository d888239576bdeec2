// The test program beside the NUnit suite: a free port for the README's examples, and a run
// that ends with sessions left open (which a test runner's own process could not show).
//   SessionHelper.exe --free-port | --collect
using System;
using System.Threading;
using Nodra;
using static Loopback;

static class SessionHelper
{
    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--free-port")
        {
            // For the README example: a port the system has just handed out on 127.0.0.2.
            using (var probe = new Device("127.0.0.2"))
                Console.WriteLine(probe.Bound.Port);
            return 0;
        }
        if (args.Length == 1 && args[0] == "--collect")
            return CollectAfterDeliveries();
        Console.Error.WriteLine("usage: SessionHelper.exe --free-port | --collect");
        return 2;
    }

    // The runtime stops every thread it knows, the worker among them once it has delivered a
    // frame, for each collection. Frames go on arriving between collections, and the program ends
    // with a session that delivered frames still open and undisposed: both the collections and the
    // runtime's shutdown must get through. A worker the runtime cannot stop hangs this program.
    static int CollectAfterDeliveries()
    {
        const int Rounds = 5, FramesPerRound = 20;
        var rig = new Rig();
        var frames = rig.Collect();
        rig.Session.FrameReceived += frame => new byte[4096].CopyTo(new byte[8192], 0);
        for (int round = 0; round < Rounds; round++)
        {
            for (int i = 0; i < FramesPerRound; i++)
                rig.Device.Send(Wire.Encode((ushort)i, new byte[] { (byte)round }));
            for (int i = 0; i < FramesPerRound; i++)
                Take(frames);
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        var left = new Rig();
        var leftFrames = left.Collect();
        left.Device.Send(Wire.Encode(1, new byte[0]));
        Take(leftFrames);
        // And a pull session whose receiver is still waiting when the program ends.
        var pulled = new Rig(pull: true);
        var waiting = new ManualResetEventSlim();
        new Thread(() => {
            waiting.Set();
            try
            {
                pulled.Session.Receive(-1);
            }
            catch (NodraException)
            {
                // ENOTOPEN: closed at exit
            }
        }) { IsBackground = true }.Start();
        Expect(waiting.Wait(WaitMs), "the receiver started");
        GC.Collect();
        GC.WaitForPendingFinalizers();
        rig.Dispose();
        Console.WriteLine("{0} collections after deliveries; exiting with a session open and a receiver waiting",
            Rounds + 1);
        return 0;
    }
}
