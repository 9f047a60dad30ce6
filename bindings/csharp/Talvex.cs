// Declarations of every TALVEX.dll export for .NET (C#, and through it VB.NET and F#).
//
// Calling convention: TALVEX.dll's exports are __stdcall on 32-bit Windows, which is what
// CallingConvention.StdCall (and the default, Winapi) means there. Declaring them Cdecl on x86
// would leave the arguments on the stack after every call and corrupt it. 64-bit Windows has
// one calling convention and the runtime ignores the CallingConvention field, so these same
// declarations serve an x86, x64 or AnyCPU build unchanged.
//
// The process must load the TALVEX.dll built for its own architecture: a 32-bit (x86 or AnyCPU
// with "Prefer 32-bit") process needs the 32-bit DLL and its Pellam.DLL, a 64-bit process the
// 64-bit ones. Put both DLLs next to the program.
//
// Types: uint8_t is byte, int16_t short, uint16_t ushort, int32_t int, uint32_t uint; C's int is
// 32 bits on Windows. Outputs are written only when a command returns 0 and otherwise keep what
// the caller put there, so scalar outputs are ref (an out parameter would lose that). Buffers are
// byte arrays of at least the size given in the comment; the library does not check their
// length, the caller guarantees it.
using System.Runtime.InteropServices;

namespace Talvex
{
    public static class NativeMethods
    {
        public const string Library = "TALVEX.dll";
        private const CallingConvention Convention = CallingConvention.StdCall;

        /// <summary>The result of a command that the reader carried out.</summary>
        public const byte Ok = 0;
        /// <summary>The exchange failed, or the request or the reply did not fit a frame.</summary>
        public const byte ExchangeFailed = 0xFF;

        // ---- Link control and identity

        /// <summary>Opens the USB link (link_init of Pellam.DLL); 0 on success.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int TALVEX_init();

        /// <summary>Resets the USB link (link_reset of Pellam.DLL); 0 on success.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int TALVEX_Reset();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern void TALVEX_exit();

        /// <summary>ver: at least 5 bytes; receives "V1.5" and its terminating zero.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern void TALVEX_GetDllVer([Out] byte[] ver);

        // ---- Frame transport

        /// <summary>Stores the BCC of data[0..length-1] at bcc; 0xFF for a length of 0 or less.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern void mifs_calculate_bcc([In] byte[] data, short length, ref byte bcc);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern short mifs_pctomsr([In] byte[] frame, short length);

        /// <summary>reply: at least capacity bytes. 0 for a verified reply, -1 otherwise.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern short mifs_msrtopc([Out] byte[] reply, short capacity, uint timeout);

        /// <summary>frame: the command, its BCC is stored at frame[3 + frame[2]]. 0 or -1.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern short mifs_senddata([In, Out] byte[] frame, short sendLength,
                                                 [Out] byte[] reply, short replyCapacity, uint timeout);

        // ---- Reader device

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_reset(byte p1);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_close();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_config();

        /// <summary>info: 60 bytes; receives the reader's information, no zero added.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_get_info([Out] byte[] info);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_set_control_bit();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_clr_control_bit();

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_buzzer(byte p1, byte p2, byte p3, byte p4);

        /// <summary>dst: count bytes (count up to 60).</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_read_E2(byte addr, byte count, [Out] byte[] dst);

        /// <summary>src: count bytes (count up to 58).</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_write_E2(byte addr, byte count, [In] byte[] src);

        // ---- Card activation

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_request(byte mode, ref ushort atq);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_anticoll(byte p1, ref uint snr);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_anticoll2(byte p1, byte p2, ref uint snr);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_select(uint snr, ref byte size);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_CaseAnticoll(byte p1, byte p2, ref uint snr);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_CaseSelect(byte p1, uint snr, ref byte size);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_halt();

        // ---- Authentication and keys (keys are 6 bytes)

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_authentication(byte mode, byte p2);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_authentication2(byte mode, byte p2, byte p3);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_authkey(byte mode, [In] byte[] key, byte p3);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_load_key(byte mode, byte p2, [In] byte[] key);

        // ---- Blocks and values (blocks are 16 bytes)

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_read(byte block, [Out] byte[] data);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_write(byte block, [In] byte[] data);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_check_write(uint snr, byte p2, byte p3, [In] byte[] data);

        /// <summary>value is read, not written: the amount the reader applies.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_value(byte mode, byte p2, ref int value, byte p4);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_ValueDebit(byte p1, byte p2, int value);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_writeval(byte block, int value);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_readval(byte block, ref int value);

        /// <summary>keySelect 0 replaces key A, 4 key B; key: 6 bytes.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_changepwd(byte keySelect, byte sector, [In] byte[] key);

        // ---- Page and SHC1102 cards (pages are 4 bytes)

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_ULwrite(byte addr, [In] byte[] data);

        /// <summary>data: 8 bytes.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_Lread(byte block, [Out] byte[] data);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_Lwrite(byte block, [In] byte[] data);

        /// <summary>key: 4 bytes.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_authshc1102(byte p1, [In] byte[] key);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_readshc1102(byte addr, [Out] byte[] data);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_writeshc1102(byte addr, [In] byte[] data);

        // ---- ISO/IEC 14443-4

        /// <summary>ats: 60 bytes; receives the ATS, its own length byte first.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_RATS(byte p1, [Out] byte[] ats);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_DeSelect(byte p1);

        /// <summary>src: len bytes (len up to 60); dst: 60 bytes; dstLen: the answer's length.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte TALVEX_DSFBTrans([In] byte[] src, byte len, [Out] byte[] dst, ref byte dstLen);
    }
}
