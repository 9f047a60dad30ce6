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

    static Exception Thrown(Action action)
    {
        try
        {
            action();
        }
        catch (Exception error)
        {
            return error;
        }
        return null;
    }

    // The link library's reason, in the words the C++ and Python bindings give it too.
    static void RefusedDevice()
    {
        var error = Thrown(() => new Reader("no-such-driver:x")) as LinkError;
        Expect(error != null, "a device that cannot open throws LinkError");
        if (error == null) return;
        Expect(error.Operation == "opening the link to 'no-such-driver:x'", "operation " + error.Operation);
        Expect(error.Reason.StartsWith("cannot open link 'no-such-driver:x': ", StringComparison.Ordinal),
               "reason " + error.Reason);
        Expect(error.Message == error.Operation + ": " + error.Reason, "message " + error.Message);
        Expect(TalvexException.For("x", 0x0C) is NotStored && TalvexException.For("x", 0x06).GetType() == typeof(ReaderError),
               "each status its class");
    }

    static byte[] Hex(string text) =>
        Enumerable.Range(0, text.Length / 2).Select(i => Convert.ToByte(text.Substring(2 * i, 2), 16)).ToArray();

    static int Main()
    {
        RefusedDevice();
        using (var reader = new Reader("emulator:demo"))
        {
            Expect(reader.LibraryVersion == "V1.5", $"library version {reader.LibraryVersion}");

            var cards = reader.Scan();
            var found = cards.Select(c => c.ToString()).OrderBy(s => s).ToArray();
            Expect(found.SequenceEqual(new[] {
                "card 045E219A336180 ATQA 0044 SAK 00",
                "card 047C55129B2E80 ATQA 0344 SAK 20",
                "card D3401C7A ATQA 0004 SAK 08" }), "scan found " + string.Join(", ", found));

            var types = cards.Select(c => c.TypeName).OrderBy(s => s).ToArray();
            Expect(types.SequenceEqual(new[] { "Classic 1K", "ISO 14443-4", "Ultralight" }),
                   "the card types: " + string.Join(", ", types));
            var classic = cards.First(c => c.TypeName == "Classic 1K");
            reader.Select(classic);
            Expect(Status(() => reader.ReadBlock(4)) == TalvexException.AccessDeniedStatus, "a read before authenticating");
            Expect(Thrown(() => reader.Authenticate(1, KeyType.A, Hex("FFFFFFFFFFFF"))) is AuthError,
                   "authentication with the wrong key");
            // The reader selected the card again after the refusal: the right key works at once.
            reader.Authenticate(1, KeyType.A, Hex("D3F7D3F7D3F7"));
            var block = reader.ReadBlock(4);
            Expect(block.Length == 16 && block[0] == 0x03, "block 4 holds the NDEF TLV: " + BitConverter.ToString(block));
            var written = Enumerable.Range(0, 16).Select(i => (byte)(i * 3)).ToArray();
            reader.WriteBlock(5, written);
            Expect(reader.ReadBlock(5).SequenceEqual(written), "block 5 reads back what was written");
            // Sector 1 is authenticated, sector 2 is not: refused, and the card is selected again.
            Expect(Thrown(() => reader.ReadBlock(8)) is AccessDenied, "a block of another sector");
            reader.Authenticate(2, KeyType.A, Hex("A2A2A2A2A2A2"));
            Expect(reader.ReadBlock(8).Length == 16, "sector 2 after the refusal");
            Expect(Thrown(() => reader.Authenticate(40, KeyType.A, Hex("FFFFFFFFFFFF"))) is ArgumentOutOfRangeException,
                   "sector 40");

            reader.Halt();
            Expect(Status(() => reader.ReadBlock(4)) == TalvexException.NoCard, "a read after halt");
            try
            {
                reader.ReadBlock(4);
            }
            catch (TalvexException error)
            {
                Expect(error.Message.Contains("reading block 4") && error.Message.Contains("no card is selected"),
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
