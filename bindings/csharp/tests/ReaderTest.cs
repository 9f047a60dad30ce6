// The C# layer against libtalvex and the emulated reader's demo cards: scanning, authenticating,
// reading and writing a block, the status carried by the exception, and arguments checked before
// anything is sent. Exits 1 with every failed check listed.
using System;
using System.Collections.Generic;
using System.Linq;
using Talvex;

static class ReaderTest
{
    static readonly List<string> Failures = new List<string>();

    static void Expect(bool condition, string what)
    {
        if (!condition) Failures.Add(what);
    }

    static byte Status(Action action)
    {
        try
        {
            action();
        }
        catch (TalvexException error)
        {
            return error.Status;
        }
        return NativeMethods.Ok;
    }

    static byte[] Hex(string text) =>
        Enumerable.Range(0, text.Length / 2).Select(i => Convert.ToByte(text.Substring(2 * i, 2), 16)).ToArray();

    static int Main()
    {
        using (var reader = new Reader())
        {
            Expect(reader.LibraryVersion == "V1.5", $"library version {reader.LibraryVersion}");

            var cards = reader.Scan();
            var found = cards.Select(c => c.ToString()).OrderBy(s => s).ToArray();
            Expect(found.SequenceEqual(new[] {
                "card 045E219A336180 ATQA 0044 SAK 00",
                "card 047C55129B2E80 ATQA 0344 SAK 20",
                "card D3401C7A ATQA 0004 SAK 08" }), "scan found " + string.Join(", ", found));

            var classic = cards.First(c => c.Sak == 0x08);
            reader.Select(classic);
            Expect(Status(() => reader.ReadBlock(4)) == TalvexException.AccessDenied, "a read before authenticating");
            Expect(Status(() => reader.Authenticate(4, Hex("FFFFFFFFFFFF"))) == TalvexException.AuthenticationFailed,
                   "authentication with the wrong key");
            reader.Select(classic);  // a failed authentication leaves the card unselected
            reader.Authenticate(4, Hex("D3F7D3F7D3F7"), KeyType.A);
            var block = reader.ReadBlock(4);
            Expect(block.Length == 16 && block[0] == 0x03, "block 4 holds the NDEF TLV: " + BitConverter.ToString(block));
            var written = Enumerable.Range(0, 16).Select(i => (byte)(i * 3)).ToArray();
            reader.WriteBlock(5, written);
            Expect(reader.ReadBlock(5).SequenceEqual(written), "block 5 reads back what was written");

            reader.Halt();
            Expect(Status(() => reader.ReadBlock(4)) == TalvexException.NoCard, "a read after halt");
            try
            {
                reader.ReadBlock(4);
            }
            catch (TalvexException error)
            {
                Expect(error.Message.Contains("reading block 4") && error.Message.Contains("select the card again"),
                       "the message: " + error.Message);
            }

            try
            {
                reader.WriteBlock(5, new byte[15]);
                Failures.Add("a 15-byte block was taken");
            }
            catch (ArgumentException)
            {
            }
        }

        foreach (var failure in Failures) Console.Error.WriteLine("FAILED: " + failure);
        Console.WriteLine(Failures.Count == 0 ? "C# layer: all checks passed" : $"C# layer: {Failures.Count} checks failed");
        return Failures.Count == 0 ? 0 : 1;
    }
}
