using System;

namespace Nodra
{
    /// <summary>A call into the library failed: <see cref="Code"/> is its NODRA_E* code (printed
    /// by name, e.g. EADDRINUSE); the message is the library's text for it, then the system's
    /// code and text behind it, then what most likely caused it where the binding knows.</summary>
    public sealed class NodraException : Exception
    {
        public NodraError Code { get; }

        /// <summary>The system's code behind the failure (errno or the Windows Sockets code), 0 if none.</summary>
        public int OsError { get; }

        /// <summary>The system's text for <see cref="OsError"/>, "" if none.</summary>
        public string SystemMessage { get; }

        /// <summary>What most likely caused the failure, where the binding knows; else null.</summary>
        public string Hint { get; }

        public NodraException(NodraError code, int osError = 0) : this(code, osError, null) { }

        /// <summary>From the library's result as a number.</summary>
        public NodraException(int code, int osError = 0) : this((NodraError)code, osError, null) { }

        internal NodraException(NodraError code, int osError, string hint)
            : this(code, osError, NativeMethods.SystemText(osError), hint) { }

        NodraException(NodraError code, int osError, string systemMessage, string hint)
            : base(Describe(code, osError, systemMessage, hint))
        {
            Code = code;
            OsError = osError;
            SystemMessage = systemMessage;
            Hint = hint;
        }

        static string Describe(NodraError code, int osError, string systemMessage, string hint)
        {
            string text = NativeMethods.ErrorText((int)code);
            if (osError != 0)
                text += " (system error " + osError + (systemMessage.Length > 0 ? ": " + systemMessage : "") + ")";
            return hint == null ? text : text + "; " + hint;
        }
    }
}
