// The reader as a .NET program uses it: a Reader that opens the link and finds the cards in the
// field, cards that know their UID, ATQA and SAK, byte arrays in and out, and a TalvexException
// with the library's status in place of result bytes. Built on the declarations of Talvex.cs.
//
// Every call into the library holds one lock of the process: the library and the link library
// behind it drive one reader and are not made to be entered by two threads at once.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Talvex
{
    /// <summary>A command the library or the reader refused; Status is the result byte (0xFF,
    /// ExchangeFailed, for a link that failed). The classes below it are those of the C++ and
    /// Python bindings, by the same names: catch the one you can act on.</summary>
    public class TalvexException : Exception
    {
        public const byte NoCard = CardModel.Status.NoCard;
        public const byte AuthenticationFailed = CardModel.Status.AuthFailed;
        public const byte ValueFormat = CardModel.Status.ValueFormat;
        public const byte AccessDeniedStatus = CardModel.Status.AccessDenied;
        public const byte CardRefusedStatus = CardModel.Status.CardRefused;
        public const byte NotStoredStatus = CardModel.Status.NotStored;

        public byte Status { get; }
        public string Operation { get; }

        public TalvexException(string operation, byte status)
            : this(operation, status, $"{operation}: {Explain(status)} (status 0x{status:X2})")
        {
        }

        protected TalvexException(string operation, byte status, string message) : base(message)
        {
            Operation = operation;
            Status = status;
        }

        /// <summary>The exception for a result byte other than 0, of the class that names it.</summary>
        public static TalvexException For(string operation, byte status)
        {
            switch (status)
            {
                case NativeMethods.ExchangeFailed: return new LinkError(operation, status);
                case NoCard: return new NoCardError(operation, status);
                case AuthenticationFailed: return new AuthError(operation, status);
                case ValueFormat: return new ValueFormatError(operation, status);
                case AccessDeniedStatus: return new AccessDenied(operation, status);
                case CardRefusedStatus: return new CardRefused(operation, status);
                case NotStoredStatus: return new NotStored(operation, status);
                default: return new ReaderError(operation, status);
            }
        }

        static string Explain(byte status)
        {
            return CardModel.StatusText(status) ?? $"the reader reported status 0x{status:X2}";
        }
    }

    /// <summary>The link did not open, or an exchange got no valid reply (status 0xFF). Reason is
    /// the link library's own sentence, as the C++ and Python bindings give it; empty when it
    /// gave none.</summary>
    public class LinkError : TalvexException
    {
        public string Reason { get; }

        public LinkError(string operation, byte status) : base(operation, status) { Reason = ""; }

        /// <summary>A link that did not open: "OPERATION: REASON".</summary>
        public LinkError(string operation, string reason)
            : base(operation, NativeMethods.ExchangeFailed, $"{operation}: {reason}")
        {
            Reason = reason;
        }
    }

    /// <summary>The reader carried out the command and reported a status.</summary>
    public class ReaderError : TalvexException
    {
        public ReaderError(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x01: no card answered, or none is selected.</summary>
    public class NoCardError : ReaderError
    {
        public NoCardError(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x04: wrong key, or a key that cannot be used.</summary>
    public class AuthError : ReaderError
    {
        public AuthError(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x05: not a value block, or a result outside 32 bits.</summary>
    public class ValueFormatError : ReaderError
    {
        public ValueFormatError(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x0A: not authenticated, or the access conditions forbid it.</summary>
    public class AccessDenied : ReaderError
    {
        public AccessDenied(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x0B: read-only block, locked page or sector.</summary>
    public class CardRefused : ReaderError
    {
        public CardRefused(string operation, byte status) : base(operation, status) { }
    }

    /// <summary>0x0C: an emulated card kept in its image file could not save the change.</summary>
    public class NotStored : ReaderError
    {
        public NotStored(string operation, byte status) : base(operation, status) { }
    }

    // The link library's calls beside the vendor's four; a vendor's library lacks them, which
    // shows as EntryPointNotFoundException.
    static class LinkMethods
    {
        const string Library = "Pellam.DLL";
        const CallingConvention Convention = CallingConvention.StdCall;

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int pellam_set_connection([MarshalAs(UnmanagedType.LPStr)] string connection);

        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int pellam_last_error(byte[] buffer, int capacity);

        // Why the link library's last operation failed; empty where it cannot tell.
        internal static string LastError()
        {
            try
            {
                int length = pellam_last_error(null, 0);
                if (length <= 0) return "";
                var text = new byte[length + 1];
                pellam_last_error(text, text.Length);
                return Encoding.UTF8.GetString(text, 0, length);
            }
            catch (Exception e) when (e is EntryPointNotFoundException || e is DllNotFoundException)
            {
                return "";
            }
        }
    }

    /// <summary>Which key of a Classic sector; the value is the mode byte's key-B bit.</summary>
    public enum KeyType : byte { A = 0x00, B = 0x04 }

    /// <summary>A card found in the field: its UID as it travels, its own ATQA, its SAK.</summary>
    public sealed class Card
    {
        public byte[] Uid { get; }
        public ushort Atqa { get; }
        public byte Sak { get; }

        internal Card(byte[] uid, ushort atqa, byte sak)
        {
            Uid = uid;
            Atqa = atqa;
            Sak = sak;
        }

        /// <summary>The card type's name as every output shows it ("Classic 1K", "ISO 14443-4"):
        /// the card rules' row that names this SAK (the ATQA choosing among rows of one SAK, the UID
        /// length for SAK 00); "unknown" when none does. Page cards answer alike: "Ultralight".</summary>
        public string TypeName
        {
            get
            {
                CardModel.CardTypeRow first = null;
                foreach (var row in CardModel.CardTypes)
                {
                    if (Array.IndexOf(row.Saks, Sak) < 0 || (Sak == 0 && row.UidLength != Uid.Length)) continue;
                    if (row.Atqa == Atqa) return row.Name;
                    if (first == null) first = row;
                }
                return first != null ? first.Name : "unknown";
            }
        }

        public override string ToString() =>
            $"card {BitConverter.ToString(Uid).Replace("-", "")} ATQA {Atqa:X4} SAK {Sak:X2}";
    }

    /// <summary>The reader behind the link. Opening it opens the link; Dispose ends the session.</summary>
    public sealed class Reader : IDisposable
    {
        static readonly object Gate = new object();

        const byte Reqa = 0x26, Wupa = 0x52, WholeUid = CardModel.NvbNoneKnown, CascadeTag = CardModel.CascadeTag,
            UidIncomplete = CardModel.SakUidIncomplete;
        const byte FieldResetMs = 10;
        static readonly byte[] SelLevels = CardModel.SelectCodes;

        Card selected;

        /// <summary>Opens the link. device is the link library's connection string
        /// ("emulator:demo", "serial:/dev/ttyUSB0:115200", ...) for this opening alone, in place of
        /// PELLAM_LINK, the environment left as it is; null takes PELLAM_LINK. A LinkError carries
        /// the link library's reason when it cannot be opened.</summary>
        public Reader(string device = null)
        {
            string operation = device == null ? "opening the link" : $"opening the link to '{device}'";
            lock (Gate)
            {
                if (device != null) SetConnection(device, operation);
                int opened = NativeMethods.TALVEX_init();
                if (opened != 0)
                {
                    string reason = LinkMethods.LastError();
                    if (reason.Length == 0)
                        reason = $"the link library refused (result {opened}); is the reader connected?";
                    throw new LinkError(operation, reason);
                }
            }
        }

        static void SetConnection(string device, string operation)
        {
            int kept;
            try
            {
                kept = LinkMethods.pellam_set_connection(device);
            }
            catch (EntryPointNotFoundException)
            {
                throw new LinkError(operation,
                    "the link library in use cannot be given a connection string; leave device out and set PELLAM_LINK");
            }
            if (kept != 0) throw new LinkError(operation, "the link library could not keep the connection string");
        }

        public void Dispose()
        {
            lock (Gate) NativeMethods.TALVEX_exit();
        }

        /// <summary>The library's version text, "V1.5".</summary>
        public string LibraryVersion
        {
            get
            {
                var text = new byte[16];
                lock (Gate) NativeMethods.TALVEX_GetDllVer(text);
                return Encoding.ASCII.GetString(text, 0, Array.IndexOf(text, (byte)0));
            }
        }

        /// <summary>Every card in the field, each once. The field is reset first; the cards are
        /// halted afterwards, so Select one before using it.</summary>
        public IReadOnlyList<Card> Scan()
        {
            var cards = new List<Card>();
            lock (Gate)
            {
                selected = null;
                Check(NativeMethods.TALVEX_reset(FieldResetMs), "resetting the field");
                for (Card card; (card = NextCard()) != null;)
                {
                    if (cards.Exists(c => Same(c.Uid, card.Uid)))
                        break;  // a card that did not halt answers every round
                    cards.Add(card);
                    byte halted = NativeMethods.TALVEX_halt();
                    if (halted != TalvexException.NoCard)
                        Check(halted, "halting the card");
                }
            }
            return cards;
        }

        /// <summary>Wakes the cards and selects this one, cascade level by level. The card selected
        /// before is halted first, since a selected card does not answer the wake-up.</summary>
        public void Select(Card card)
        {
            if (card == null) throw new ArgumentNullException(nameof(card));
            lock (Gate)
            {
                selected = null;
                byte halted = NativeMethods.TALVEX_halt();
                if (halted == NativeMethods.ExchangeFailed) Check(halted, "halting the card selected before");
                ushort atqa = 0;
                Check(NativeMethods.TALVEX_request(Wupa, ref atqa), "waking the card");
                SelectLevels(card.Uid);
                selected = card;
            }
        }

        /// <summary>Authenticates to a sector of the selected card with a key type and its 6-byte
        /// key, in the order of every binding: (sector, key type, key). A card forgets its
        /// selection when it refuses a key, so it is selected again before AuthError is thrown and
        /// the next key can be tried at once.</summary>
        public void Authenticate(byte sector, KeyType keyType, byte[] key)
        {
            Need(key, 6, nameof(key));
            int block = FirstBlock(sector);
            lock (Gate)
                Checked(NativeMethods.TALVEX_authkey((byte)keyType, key, (byte)block),
                        $"authenticating to sector {sector} with key {keyType}");
        }

        /// <summary>The old order and meaning: the sector that holds block.</summary>
        [Obsolete("Authenticate(sector, keyType, key) takes a sector, as the other bindings do")]
        public void Authenticate(byte block, byte[] key, KeyType keyType = KeyType.A)
        {
            Need(key, 6, nameof(key));
            lock (Gate)
                Checked(NativeMethods.TALVEX_authkey((byte)keyType, key, block), $"authenticating to block {block}");
        }

        /// <summary>The 16 bytes of block.</summary>
        public byte[] ReadBlock(byte block)
        {
            var data = new byte[16];
            lock (Gate) Checked(NativeMethods.TALVEX_read(block, data), $"reading block {block}");
            return data;
        }

        /// <summary>Writes 16 bytes to block.</summary>
        public void WriteBlock(byte block, byte[] data)
        {
            Need(data, 16, nameof(data));
            lock (Gate) Checked(NativeMethods.TALVEX_write(block, data), $"writing block {block}");
        }

        // The first block of a Classic sector: four blocks a sector up to 32, sixteen after (4K).
        static int FirstBlock(byte sector)
        {
            if (sector >= 40) throw new ArgumentOutOfRangeException(nameof(sector), sector, "a Classic card has sectors 0 to 39");
            return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
        }

        // A card that refused a command forgets its selection (it falls back to idle): select it
        // again, as the C++ and Python bindings do, so that the next command reaches it; then
        // throw. A card gone from the field, or a link that failed, is left to the caller.
        void Checked(byte status, string operation)
        {
            if (status == NativeMethods.Ok) return;
            var error = TalvexException.For(operation, status);
            if (selected != null && error is ReaderError && !(error is NoCardError))
            {
                var card = selected;
                try
                {
                    Select(card);
                }
                catch (TalvexException)
                {
                    // the card left: the next command says so
                }
            }
            throw error;
        }

        /// <summary>Puts the selected card to sleep.</summary>
        public void Halt()
        {
            lock (Gate)
            {
                selected = null;
                Check(NativeMethods.TALVEX_halt(), "halting the card");
            }
        }

        // Wakes the cards not yet halted and selects one; its ATQA is asked for again once it is
        // the only card that can answer, since one request answered by several gives the OR of
        // their ATQAs. Null when no card answers.
        static Card NextCard()
        {
            ushort atqa = 0;
            byte result = NativeMethods.TALVEX_request(Reqa, ref atqa);
            if (result == TalvexException.NoCard) return null;
            Check(result, "waking the cards in the field");
            var uid = Activate(out byte sak);
            if (uid == null) return null;
            // The selected card drops to IDLE at the next request, which the others answer; at
            // the one after that they drop back to IDLE and this card answers alone.
            result = NativeMethods.TALVEX_request(Reqa, ref atqa);
            if (result != TalvexException.NoCard) Check(result, "waking the other cards");
            result = NativeMethods.TALVEX_request(Reqa, ref atqa);
            if (result == TalvexException.NoCard) return null;  // it left the field
            Check(result, "waking the card alone");
            SelectLevels(uid);
            return new Card(uid, atqa, sak);
        }

        static byte[] Activate(out byte sak)
        {
            var uid = new List<byte>();
            sak = 0;
            foreach (byte sel in SelLevels)
            {
                uint serial = 0;
                byte result = NativeMethods.TALVEX_CaseAnticoll(WholeUid, sel, ref serial);
                if (result == TalvexException.NoCard) return null;
                Check(result, "anticollision");
                result = NativeMethods.TALVEX_CaseSelect(sel, serial, ref sak);
                if (result == TalvexException.NoCard) return null;
                Check(result, "selecting a card");
                byte[] part = BitConverter.GetBytes(serial);  // the first byte travels first
                if (!BitConverter.IsLittleEndian) Array.Reverse(part);
                if ((sak & UidIncomplete) == 0)
                {
                    uid.AddRange(part);
                    return uid.ToArray();
                }
                if (part[0] != CascadeTag)
                    throw new InvalidOperationException("a card's UID is not complete but lacks the cascade tag");
                uid.AddRange(new[] { part[1], part[2], part[3] });
            }
            throw new InvalidOperationException("a card's UID is longer than three cascade levels");
        }

        static void SelectLevels(byte[] uid)
        {
            byte sak = 0;
            for (int level = 0, offset = 0; offset < uid.Length; level++)
            {
                var part = new byte[4];
                if (uid.Length - offset > 4)
                {
                    part[0] = CascadeTag;
                    Array.Copy(uid, offset, part, 1, 3);
                    offset += 3;
                }
                else
                {
                    Array.Copy(uid, offset, part, 0, 4);
                    offset += 4;
                }
                uint serial = (uint)(part[0] | part[1] << 8 | part[2] << 16 | part[3] << 24);
                Check(NativeMethods.TALVEX_CaseSelect(SelLevels[level], serial, ref sak), "selecting the card");
            }
        }

        static bool Same(byte[] a, byte[] b)
        {
            if (a.Length != b.Length) return false;
            for (int i = 0; i < a.Length; i++)
                if (a[i] != b[i]) return false;
            return true;
        }

        static void Need(byte[] data, int length, string name)
        {
            if (data == null) throw new ArgumentNullException(name);
            if (data.Length != length)
                throw new ArgumentException($"{name} must be {length} bytes long, not {data.Length}", name);
        }

        static void Check(byte status, string operation)
        {
            if (status != NativeMethods.Ok) throw TalvexException.For(operation, status);
        }
    }
}
