// Every card rule of the project: pure functions and tables, no input or output.
#pragma once

#include "cardrules/access.hpp"
#include "cardrules/ats.hpp"
#include "cardrules/card_kind.hpp"
#include "cardrules/card_types.hpp"
#include "cardrules/classic.hpp"
#include "cardrules/default_keys.hpp"
#include "cardrules/hex.hpp"
#include "cardrules/mad.hpp"
#include "cardrules/ndef.hpp"
#include "cardrules/page_cards.hpp"
#include "cardrules/result.hpp"
#include "cardrules/uid.hpp"
