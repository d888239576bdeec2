// A host on nodra's .NET binding (Nodra.cs, or Nodra.Net.dll of the NuGet package and the zips).
//
// It opens a session on 127.0.0.1:PORT whose worker thread raises FrameReceived for every frame,
// asks DEVICES devices (127.0.0.2 and up, on the same port number) whether they are online,
// prints every answer with its sender as it arrives, and once every device has answered closes
// the session and prints its counters.
//
//   mono csharp_host.exe PORT [DEVICES [SECONDS]]
//
// Exits 0 once every device has answered, 1 when one had not within SECONDS (default 5), 2 when
// the session could not be opened or an online check not sent.
//
// Built with Mono from the sources, beside libnodra.so on the library path:
//   mcs -r:System.dll -r:System.Core.dll -out:csharp_host.exe Nodra.cs csharp_host.cs
using System;
using System.Collections.Generic;
using System.Threading;

static class CSharpHost
{
    const byte High = 127;  // ORed into the top byte of every device address: 2 is 127.0.0.2

    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: csharp_host.exe PORT [DEVICES [SECONDS]]");
            return 2;
        }
        ushort port = ushort.Parse(args[0]);
        int devices = args.Length > 1 ? int.Parse(args[1]) : 3;
        int seconds = args.Length > 2 ? int.Parse(args[2]) : 5;

        var senders = new HashSet<string>();
        int frames = 0;
        var everyone = new ManualResetEventSlim();
        Nodra.Session session;
        try
        {
            session = new Nodra.Session("127.0.0.1", port, High);
        }
        catch (Nodra.NodraException error)
        {
            Console.Error.WriteLine("csharp_host: cannot open 127.0.0.1:{0}: {1} ({2})", port,
                error.Message, error.Code);
            return 2;
        }
        using (session)
        {
            // Raised on the library's worker thread, one frame at a time, in arrival order.
            session.FrameReceived += frame => {
                Console.WriteLine("csharp_host: frame 0x{0:x4} from {1}, {2} payload bytes",
                    frame.Command, frame.Source, frame.Payload.Length);
                lock (senders)
                {
                    ++frames;
                    senders.Add(frame.Source.Address.ToString());
                    if (senders.Count == devices)
                        everyone.Set();
                }
            };
            session.HandlerFailed += error => Console.Error.WriteLine("handler failed: " + error);

            int status = 1;
            try
            {
                for (uint device = 2; device < 2 + devices; ++device)
                    session.SendOnlineCheck(device);
                if (everyone.Wait(TimeSpan.FromSeconds(seconds)))
                    status = 0;
            }
            catch (Nodra.NodraException error)
            {
                Console.Error.WriteLine("csharp_host: online check not sent: {0}", error.Message);
                status = 2;
            }
            session.Close();  // the worker has ended: no handler runs any more
            Nodra.Stats stats = session.Stats;
            ulong rejected = stats.RejectedShort + stats.RejectedLength + stats.RejectedDelimiters
                + stats.RejectedChecksum;
            Console.WriteLine("csharp_host: {0} frames from {1} of {2} devices; counters: {3} datagrams, "
                + "{4} frames, {5} rejected, {6} sent, {7} send failures", frames, senders.Count,
                devices, stats.Datagrams, stats.Frames, rejected, stats.Sent, stats.SendFailures);
            return status;
        }
    }
}
