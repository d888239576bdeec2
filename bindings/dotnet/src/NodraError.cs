namespace Nodra
{
    /// <summary>The library's error codes (NODRA_E*), the same on every platform, with the
    /// header's values.</summary>
    public enum NodraError
    {
        EINVAL = -1,
        ENOTOPEN = -2,
        EADDRINUSE = -3,
        EADDRNOTAVAIL = -4,
        EACCES = -5,
        ENOMEM = -6,
        ETHREAD = -7,
        ESEND = -8,
        EINCALLBACK = -9,
        EOS = -10,
        EBUSY = -11,
        EMODE = -12,
    }
}
