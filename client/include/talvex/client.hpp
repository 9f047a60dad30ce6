// The C++ client library of TALVEX: the reader, its cards and the common jobs, built on the
// exports of talvex.h alone.
//
//   #include <talvex/client.hpp>
//
//   talvex::Reader reader;                       // opens the link (TALVEX_init)
//   for (const auto& card : talvex::scan(reader).cards)
//       std::cout << card.uid_hex() << ' ' << card.description() << '\n';
//
// reader.hpp   the reader, its own commands and card activation
// cards.hpp    typed cards: Classic, page cards, SHC1102, ISO/IEC 14443-4
// keys.hpp     Classic keys and key dictionaries
// jobs.hpp     scan, dumps, NDEF read and write, each in the fewest exchanges
// errors.hpp   the exceptions every failure throws
#pragma once

#include "talvex/cards.hpp"
#include "talvex/errors.hpp"
#include "talvex/jobs.hpp"
#include "talvex/keys.hpp"
#include "talvex/link.hpp"
#include "talvex/reader.hpp"
