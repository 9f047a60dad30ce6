// generated from the card rules by card_model; do not edit.
namespace Talvex
{
    /// <summary>The card rules' rows: card types, cascade codes, results and their texts.</summary>
    public static class CardModel
    {
        public sealed class CardTypeRow
        {
            public string Id, Name, Kind;
            public byte[] Saks;
            public ushort Atqa;
            public int UidLength, MemoryBytes;
            public bool Iso14443_4;
        }

        /// <summary>The results of talvex.h.</summary>
        public static class Status
        {
            public const byte Ok = 0;
            public const byte NoCard = 1;
            public const byte AuthFailed = 4;
            public const byte ValueFormat = 5;
            public const byte NotSupported = 6;
            public const byte BadArgument = 7;
            public const byte CompareFailed = 8;
            public const byte AccessDenied = 10;
            public const byte CardRefused = 11;
            public const byte NotStored = 12;
            public const byte ExchangeFailed = 255;
        }

        public const byte CascadeTag = 136;
        public const byte SakUidIncomplete = 4;
        public const byte NvbNoneKnown = 32;
        public static readonly byte[] SelectCodes = { 147, 149, 151 };

        public static readonly CardTypeRow[] CardTypes =
        {
            new CardTypeRow { Id = "classic_mini", Name = "Classic Mini", Kind = "classic_mini", Saks = new byte[] { 9 }, Atqa = 4, UidLength = 4, MemoryBytes = 320, Iso14443_4 = false },
            new CardTypeRow { Id = "classic_1k", Name = "Classic 1K", Kind = "classic_1k", Saks = new byte[] { 8, 1, 40 }, Atqa = 4, UidLength = 4, MemoryBytes = 1024, Iso14443_4 = false },
            new CardTypeRow { Id = "classic_4k", Name = "Classic 4K", Kind = "classic_4k", Saks = new byte[] { 24, 56 }, Atqa = 2, UidLength = 4, MemoryBytes = 4096, Iso14443_4 = false },
            new CardTypeRow { Id = "ultralight", Name = "Ultralight", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 64, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag213", Name = "NTAG213", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 180, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag215", Name = "NTAG215", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 540, Iso14443_4 = false },
            new CardTypeRow { Id = "shc1102", Name = "SHC1102", Kind = "shc1102", Saks = new byte[] { 0 }, Atqa = 4, UidLength = 4, MemoryBytes = 64, Iso14443_4 = false },
            new CardTypeRow { Id = "iso14443_4", Name = "ISO 14443-4", Kind = "none", Saks = new byte[] { 32 }, Atqa = 836, UidLength = 7, MemoryBytes = 2048, Iso14443_4 = true },
            new CardTypeRow { Id = "classic_2k", Name = "Classic 2K", Kind = "classic_2k", Saks = new byte[] { 25 }, Atqa = 4, UidLength = 4, MemoryBytes = 2048, Iso14443_4 = false },
            new CardTypeRow { Id = "ultralight_ev1_11", Name = "Ultralight EV1 (MF0UL11)", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 80, Iso14443_4 = false },
            new CardTypeRow { Id = "ultralight_ev1_21", Name = "Ultralight EV1 (MF0UL21)", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 164, Iso14443_4 = false },
            new CardTypeRow { Id = "ultralight_c", Name = "Ultralight C", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 192, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag203", Name = "NTAG203", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 168, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag210", Name = "NTAG210", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 80, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag212", Name = "NTAG212", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 164, Iso14443_4 = false },
            new CardTypeRow { Id = "ntag216", Name = "NTAG216", Kind = "page", Saks = new byte[] { 0 }, Atqa = 68, UidLength = 7, MemoryBytes = 924, Iso14443_4 = false },
            new CardTypeRow { Id = "desfire", Name = "DESFire", Kind = "none", Saks = new byte[] { 32 }, Atqa = 834, UidLength = 7, MemoryBytes = 2048, Iso14443_4 = true },
            new CardTypeRow { Id = "plus_sl2_2k", Name = "Plus 2K (security level 2)", Kind = "plus_sl2_2k", Saks = new byte[] { 16 }, Atqa = 4, UidLength = 4, MemoryBytes = 2048, Iso14443_4 = false },
            new CardTypeRow { Id = "plus_sl2_4k", Name = "Plus 4K (security level 2)", Kind = "plus_sl2_4k", Saks = new byte[] { 17 }, Atqa = 2, UidLength = 4, MemoryBytes = 4096, Iso14443_4 = false },
        };

        /// <summary>What a result means; null for a value that is none of them.</summary>
        public static string StatusText(byte result)
        {
            switch (result)
            {
                case 0: return "done";
                case 1: return "no card answered: the field is empty, the card was taken away, or no card is selected";
                case 4: return "authentication failed: wrong key, or that key cannot be used";
                case 5: return "the block is not a value block, or the result does not fit in 32 bits";
                case 6: return "the card or the reader does not support this command";
                case 7: return "the reader refused an argument: an address out of range, a length that does not fit or an unknown mode";
                case 8: return "the card holds different data";
                case 10: return "access denied: authenticate to this sector first, or its access conditions do not allow this with the key used";
                case 11: return "the card refused: the block or page is read-only or locked";
                case 12: return "the reader could not keep the change (an emulated card could not save it to its image file), so the card was left as it was";
                case 255: return "no valid reply from the reader after three attempts: is the reader connected and the link open?";
                default: return null;
            }
        }
    }
}
