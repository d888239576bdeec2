using System;
using System.Threading;
using Microsoft.Win32.SafeHandles;

namespace Nodra
{
    /// <summary>The library's event of a pull session as a WaitHandle. It does not own the event:
    /// the session closes it, and disposing this leaves it open.</summary>
    sealed class SessionWaitHandle : WaitHandle
    {
        internal SessionWaitHandle(IntPtr native)
        {
            SafeWaitHandle = new SafeWaitHandle(native, false);
        }
    }
}
