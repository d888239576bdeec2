using System;
using System.Net;
using System.Threading;

namespace Nodra
{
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
            var made = new IPEndPoint(NativeMethods.FromHostOrder(ip), port);
            return Interlocked.CompareExchange(ref field, made, null) ?? made;
        }
    }
}
