namespace Nodra
{
    /// <summary>The codes under their earlier names, for code written against them
    /// (<c>error.Code == ErrorCode.EADDRINUSE</c>); new code uses <see cref="NodraError"/>.</summary>
    public static class ErrorCode
    {
        public const NodraError EINVAL = NodraError.EINVAL;
        public const NodraError ENOTOPEN = NodraError.ENOTOPEN;
        public const NodraError EADDRINUSE = NodraError.EADDRINUSE;
        public const NodraError EADDRNOTAVAIL = NodraError.EADDRNOTAVAIL;
        public const NodraError EACCES = NodraError.EACCES;
        public const NodraError ENOMEM = NodraError.ENOMEM;
        public const NodraError ETHREAD = NodraError.ETHREAD;
        public const NodraError ESEND = NodraError.ESEND;
        public const NodraError EINCALLBACK = NodraError.EINCALLBACK;
        public const NodraError EOS = NodraError.EOS;
        public const NodraError EBUSY = NodraError.EBUSY;
        public const NodraError EMODE = NodraError.EMODE;
    }
}
