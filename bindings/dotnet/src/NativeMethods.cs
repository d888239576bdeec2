// The C interface (nodra/nodra.h) as P/Invoke declarations, and the conversions at its edge.
using System;
using System.Net;
using System.Runtime.InteropServices;

namespace Nodra
{
    static class NativeMethods
    {
        const string Library = "nodra";

        /// <summary>nodra_frame.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct FrameView
        {
            public ushort command;
            public IntPtr payload;
            public uint length;
            public uint local_ip;
            public uint source_ip;
            public ushort source_port;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void BatchFn(IntPtr context, IntPtr frames, UIntPtr count);

        /// <summary>The most frames one nodra_receive takes.</summary>
        internal const int BatchLimit = 32;

        internal static readonly int ViewSize = Marshal.SizeOf(typeof(FrameView));
        static readonly int CommandAt = Offset("command"), PayloadAt = Offset("payload"),
            LengthAt = Offset("length"), SourceAt = Offset("source_ip"), PortAt = Offset("source_port");

        static int Offset(string field)
        {
            return Marshal.OffsetOf(typeof(FrameView), field).ToInt32();
        }

        /// <summary>Frame <paramref name="index"/> of the library's array as a frame of its own,
        /// its payload copied, field by field (no reflection, as Marshal.PtrToStructure has).
        /// </summary>
        internal static Frame CopyFrame(IntPtr frames, int index, uint localIp, ushort localPort)
        {
            var at = new IntPtr(frames.ToInt64() + (long)index * ViewSize);
            int length = Marshal.ReadInt32(at, LengthAt);
            var payload = new byte[length];
            if (length > 0)
                Marshal.Copy(Marshal.ReadIntPtr(at, PayloadAt), payload, 0, length);
            return new Frame((ushort)Marshal.ReadInt16(at, CommandAt), payload, localIp, localPort,
                (uint)Marshal.ReadInt32(at, SourceAt), (ushort)Marshal.ReadInt16(at, PortAt));
        }

        internal static string ErrorText(int code)
        {
            return Marshal.PtrToStringAnsi(nodra_strerror(code));
        }

        internal static bool OnWindows { get { return Environment.OSVersion.Platform == PlatformID.Win32NT; } }

        /// <summary>The system's text for its error code (errno, or the Windows Sockets code);
        /// "" for 0.</summary>
        internal static string SystemText(int osError)
        {
            if (osError == 0)
                return "";
            if (OnWindows)
                return new System.ComponentModel.Win32Exception(osError).Message;
            IntPtr text = strerror(osError);
            return text == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(text);
        }

        internal static uint HostOrder(IPAddress address)
        {
            if (address == null)
                throw new ArgumentNullException("address");
            if (address.AddressFamily != System.Net.Sockets.AddressFamily.InterNetwork)
                throw new ArgumentException("not an IPv4 address: " + address, "address");
            byte[] bytes = address.GetAddressBytes();
            return (uint)bytes[0] << 24 | (uint)bytes[1] << 16 | (uint)bytes[2] << 8 | bytes[3];
        }

        internal static uint HostOrder(string dotted, string name)
        {
            if (dotted == null)
                throw new ArgumentNullException(name);
            IPAddress address;
            if (!IPAddress.TryParse(dotted, out address) ||
                address.AddressFamily != System.Net.Sockets.AddressFamily.InterNetwork ||
                dotted.Split('.').Length != 4)
                throw new ArgumentException("not a dotted IPv4 address: \"" + dotted + "\"", name);
            return HostOrder(address);
        }

        internal static IPAddress FromHostOrder(uint address)
        {
            return new IPAddress(new[] {
                (byte)(address >> 24), (byte)(address >> 16), (byte)(address >> 8), (byte)address });
        }

        [DllImport("libc", EntryPoint = "strerror")]
        static extern IntPtr strerror(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern SessionHandle nodra_create();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nodra_destroy(IntPtr s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_open(IntPtr s, uint localIp, ushort localPort, byte addrHigh);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nodra_close(IntPtr s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_open_pull(IntPtr s, uint localIp, ushort localPort, byte addrHigh);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_set_batch_callback(IntPtr s, BatchFn fn, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_receive(IntPtr s, IntPtr frames, UIntPtr max, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nodra_wait_handle(IntPtr s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_online_check(IntPtr s, uint device);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_reg_ack(IntPtr s, uint device, uint value, byte code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_frame(IntPtr s, uint device, ushort command,
            byte[] payload, uint length);

        /// <summary>Of libnodra 1.3 (NODRA_1.3): an older library throws EntryPointNotFoundException.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_send_frame_to(IntPtr s, uint ip, ushort port, ushort command,
            byte[] payload, uint length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_get_stats(IntPtr s, out Stats stats, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nodra_os_error(IntPtr s);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nodra_strerror(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nodra_version();
    }
}
