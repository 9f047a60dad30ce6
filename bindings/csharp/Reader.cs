// The reader as a .NET program uses it: a Reader that opens the link and finds the cards in the
// field, cards that know their UID, ATQA and SAK, byte arrays in and out, and a TalvexException
// with the library's status in place of result bytes. Built on the declarations of Talvex.cs.
//
// Every call into the library holds one lock of the process: the library and the link library
// behind it drive one reader and are not made to be entered by two threads at once.
using System;
using System.Collections.Generic;
using System.Text;

namespace Talvex
{
    /// <summary>A command the library or the reader refused; Status is the result byte.</summary>
    public class TalvexException : Exception
    {
        public const byte NoCard = 0x01;
        public const byte AuthenticationFailed = 0x04;
        public const byte AccessDenied = 0x0A;

        public byte Status { get; }
        public string Operation { get; }

        public TalvexException(string operation, byte status)
            : base($"{operation}: {Explain(status)} (status 0x{status:X2})")
        {
            Operation = operation;
            Status = status;
        }

        static string Explain(byte status)
        {
            switch (status)
            {
                case NativeMethods.ExchangeFailed:
                    return "no valid reply from the reader after three attempts: is the reader connected and the link open?";
                case NoCard:
                    return "no card answered, or none is selected: select the card again";
                case AuthenticationFailed:
                    return "authentication failed: wrong key, or that key cannot be used";
                case AccessDenied:
                    return "access denied: authenticate to this sector first, or its access conditions forbid it";
                default:
                    return "the reader refused the command";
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

        public override string ToString() =>
            $"card {BitConverter.ToString(Uid).Replace("-", "")} ATQA {Atqa:X4} SAK {Sak:X2}";
    }

    /// <summary>The reader behind the link. Opening it opens the link; Dispose ends the session.</summary>
    public sealed class Reader : IDisposable
    {
        static readonly object Gate = new object();

        const byte Reqa = 0x26, Wupa = 0x52, WholeUid = 0x20, CascadeTag = 0x88, UidIncomplete = 0x04;
        const byte FieldResetMs = 10;
        static readonly byte[] SelLevels = { 0x93, 0x95, 0x97 };

        /// <summary>Opens the link; a TalvexException carries the link library's result when it cannot.</summary>
        public Reader()
        {
            lock (Gate)
            {
                int opened = NativeMethods.TALVEX_init();
                if (opened != 0)
                    throw new TalvexException($"opening the link (link library result {opened})", NativeMethods.ExchangeFailed);
            }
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

        /// <summary>Wakes the cards and selects this one, cascade level by level.</summary>
        public void Select(Card card)
        {
            if (card == null) throw new ArgumentNullException(nameof(card));
            lock (Gate)
            {
                ushort atqa = 0;
                Check(NativeMethods.TALVEX_request(Wupa, ref atqa), "waking the card");
                SelectLevels(card.Uid);
            }
        }

        /// <summary>Authenticates to the sector that holds block with a 6-byte key.</summary>
        public void Authenticate(byte block, byte[] key, KeyType keyType = KeyType.A)
        {
            Need(key, 6, nameof(key));
            lock (Gate) Check(NativeMethods.TALVEX_authkey((byte)keyType, key, block), $"authenticating to block {block}");
        }

        /// <summary>The 16 bytes of block.</summary>
        public byte[] ReadBlock(byte block)
        {
            var data = new byte[16];
            lock (Gate) Check(NativeMethods.TALVEX_read(block, data), $"reading block {block}");
            return data;
        }

        /// <summary>Writes 16 bytes to block.</summary>
        public void WriteBlock(byte block, byte[] data)
        {
            Need(data, 16, nameof(data));
            lock (Gate) Check(NativeMethods.TALVEX_write(block, data), $"writing block {block}");
        }

        /// <summary>Puts the selected card to sleep.</summary>
        public void Halt()
        {
            lock (Gate) Check(NativeMethods.TALVEX_halt(), "halting the card");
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
            if (status != NativeMethods.Ok) throw new TalvexException(operation, status);
        }
    }
}
