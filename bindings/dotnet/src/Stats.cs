using System.Runtime.InteropServices;

namespace Nodra
{
    /// <summary>The session's counters since it was opened, as in nodra_stats.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Stats
    {
        public ulong Datagrams;
        public ulong Frames;
        public ulong FramesUndelivered;
        public ulong RejectedShort;
        public ulong RejectedLength;
        public ulong RejectedDelimiters;
        public ulong RejectedChecksum;
        public ulong Oversized;
        public ulong Empty;
        public ulong QueueOverflows;
        public ulong Sent;
        public ulong SendFailures;
        public ulong UndeliveredAtStop;
    }
}
