// A host program built against the installed NuGet package: opens a session on 127.0.0.1:PORT
// with the address high byte 0x7F, sends the online check and the registration acknowledgement
// to the device on 127.0.0.2, and waits for its answer, 0x0101 with the payload 0a 00 01 02.
using System;
using System.Linq;
using System.Net;
using System.Threading;

static class Consumer
{
    static int Main(string[] args)
    {
        ushort port = ushort.Parse(args[0]);
        var device = new IPEndPoint(IPAddress.Parse("127.0.0.2"), port);
        var answered = new ManualResetEventSlim();
        Nodra.Frame answer = null;
        using (var session = new Nodra.Session("127.0.0.1", port, 0x7F))
        {
            session.FrameReceived += frame => { answer = frame; answered.Set(); };
            int check = session.SendOnlineCheck(2);
            int ack = session.SendRegAck(2, 0x11223344, 0x01);
            bool arrived = answered.Wait(10000);
            Console.WriteLine("nuget-host: online check {0}, registration ack {1}, answer {2}",
                check, ack, arrived ? string.Format("0x{0:X4} {1} from {2}", answer.Command,
                    BitConverter.ToString(answer.Payload), answer.Source) : "none");
            bool intact = arrived && answer.Command == 0x0101 && answer.Source.Equals(device)
                && answer.Payload.SequenceEqual(new byte[] { 0x0A, 0x00, 0x01, 0x02 });
            return check == 11 && ack == 16 && intact ? 0 : 1;
        }
    }
}
