// The pages of a data file, each accounted for.
#include "deepcheck/page_accounting.h"

#include <string>

#include "btrfile/byte_reader.h"
#include "btrfile/open_file.h"
#include "btrfile/page_source.h"
#include "platform/cp1251.h"

namespace deepcheck {
namespace {

using plat::operator""_cp;

std::string Num(uint64_t v) {
  return std::to_string(v);
}

std::string TypeName(uint8_t type) {
  if (type == btrfile::kPageTypeData || type == btrfile::kPageTypeVariable ||
      type == btrfile::kPageTypeAcs)
    return std::string("'") + static_cast<char>(type) + "'";
  if (type >= 0x80) return std::string("индекс ключа "_cp) + Num(type - 0x80u);
  return std::to_string(type);
}

void Report(const std::function<void(const Finding&)>& found, std::string text,
            std::optional<int32_t> key, uint64_t page) {
  Finding f;
  f.text = std::move(text);
  f.key = key;
  f.page = page;
  found(f);
}

// The two PAT pages of pair `pair` (from physical page `first`): the bytes of those signed as
// PAT pages, and which is current (the larger usage count), -1 when neither is signed.
int ReadPair(btrfile::PageSource& source, uint64_t first, std::vector<uint8_t> (&copies)[2]) {
  uint32_t usage[2] = {0, 0};
  bool signed_pat[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    copies[i].clear();
    std::span<const uint8_t> bytes;
    if (!source.Page(first + i, bytes)) continue;
    const btrfile::ByteReader r(bytes);
    uint8_t p0 = 0, p1 = 0;
    signed_pat[i] = r.U8(0, p0) && r.U8(1, p1) && p0 == 'P' && p1 == 'P' && r.U32(4, usage[i]);
    if (signed_pat[i]) copies[i].assign(bytes.begin(), bytes.end());
  }
  return signed_pat[0] && (!signed_pat[1] || usage[0] > usage[1]) ? 0 : signed_pat[1] ? 1 : -1;
}

void Check6x(btrfile::OpenFile& file, const PageFacts& facts,
             const std::function<void(const Finding&)>& found,
             const std::function<bool()>& stopped) {
  const btrfile::FileLayout& layout = file.layout();
  btrfile::PageSource& source = file.page_source();
  const btrfile::PageSource::RandomReads random(source);
  const uint64_t pages = source.page_count();
  const uint32_t per_page = layout.page_size / 4;
  const uint32_t per_pair = per_page - 2;
  const uint64_t pairs =
      std::max<uint64_t>(1, (uint64_t{layout.pages_in_use} + per_pair - 1) / per_pair);
  PageBits accounted(pages), claimed(pages);
  SetBit(accounted, 0), SetBit(accounted, 1);
  std::vector<uint8_t> copies[2];
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    const uint64_t first = 2 + pair * per_page;
    SetBit(accounted, first), SetBit(accounted, first + 1);
    if (ReadPair(source, first, copies) < 0) {
      Report(found,
             std::string("! Таблица страниц: страницы "_cp) + Num(first) + " " +
                 std::string("и "_cp) + Num(first + 1) +
                 std::string(" не являются страницами таблицы"_cp),
             std::nullopt, first);
      return;  // what the rest of the file holds cannot be told
    }
    for (int i = 0; i < 2; ++i) {
      const btrfile::ByteReader r(copies[i]);
      for (uint32_t n = 1; n <= per_pair && !copies[i].empty(); ++n) {
        btrfile::PageReference entry;
        if (r.PageRef(4 + 4 * n, entry) && !entry.none() && entry.page < pages)
          SetBit(accounted, entry.page);
      }
    }
  }
  // The typed entries of the current table, in logical order, read pair by pair again: a list
  // of them would grow with the file.
  struct Typed {
    uint32_t logical;
    uint8_t type;
    uint32_t physical;
  };
  // Calls visit(t) for each typed entry of the current table, in logical order, until it
  // returns false.
  const auto each_typed = [&](const auto& visit) {
    std::vector<uint8_t> pair_copies[2];
    for (uint64_t pair = 0; pair < pairs; ++pair) {
      const int current = ReadPair(source, 2 + pair * per_page, pair_copies);
      if (current < 0) continue;
      const btrfile::ByteReader r(pair_copies[current]);
      for (uint32_t n = 1; n <= per_pair; ++n) {
        btrfile::PageReference entry;
        const uint64_t logical = pair * per_pair + n;
        if (!r.PageRef(4 + 4 * n, entry) || entry.none() || entry.type == 0 ||
            logical > layout.pages_in_use)
          continue;
        if (!visit(Typed{static_cast<uint32_t>(logical), entry.type, entry.page})) return;
      }
    }
  };
  each_typed([&](const Typed& t) {
    if (stopped()) return false;
    // Built only for a finding: most entries have none. Two statements: clang 14 crashes
    // compiling this concatenation as one initialiser.
    const auto where = [&t] {
      std::string text = std::string("! Таблица страниц: логическая страница "_cp);
      text += Num(t.logical) + " (" + TypeName(t.type) + ")";
      return text;
    };
    const bool index = t.type >= 0x80;
    const std::optional<int32_t> key = index ? std::optional<int32_t>(t.type - 0x80) : std::nullopt;
    if (t.type != btrfile::kPageTypeData && t.type != btrfile::kPageTypeVariable &&
        t.type != btrfile::kPageTypeAcs && !index) {
      Report(found, where() + std::string(": неизвестный тип страницы"_cp), std::nullopt,
             t.logical);
      return true;
    }
    if (index && static_cast<std::size_t>(t.type - 0x80) >= layout.keys.size()) {
      Report(found, where() + std::string(": в файле нет такого ключа"_cp), key, t.logical);
      return true;
    }
    if (t.physical >= pages) {
      Report(found, where() + std::string(" ссылается за пределы файла"_cp), key, t.logical);
      return true;
    }
    if (Bit(claimed, t.physical)) {
      // The first entry of that page, found again only for such a finding.
      uint32_t other = 0;
      each_typed([&](const Typed& o) {
        if (o.physical != t.physical) return true;
        other = o.logical;
        return false;
      });
      Report(found,
             std::string("! Таблица страниц: физическая страница "_cp) + Num(t.physical) +
                 std::string(" под логическими страницами "_cp) + Num(other) + " " +
                 std::string("и "_cp) + Num(t.logical),
             key, t.logical);
      return true;
    }
    SetBit(claimed, t.physical);
    // Pages the record pass or a walk read are known to name themselves.
    if (t.type == btrfile::kPageTypeData && Bit(facts.data_pages, t.logical)) return true;
    if (index && Bit(facts.reached, t.physical)) return true;
    std::span<const uint8_t> bytes;
    btrfile::PageReference own;
    uint8_t usage_high = 0;
    if (!source.Page(t.physical, bytes) || !btrfile::ByteReader(bytes).PageRef(0, own)) {
      Report(found, where() + std::string(": страница не читается"_cp), key, t.logical);
      return true;
    }
    if (own.page != t.logical || own.type != t.type) {
      Report(found,
             where() + std::string(": физическая страница "_cp) + Num(t.physical) +
                 std::string(" называет себя логической страницей "_cp) + Num(own.page) + " (" +
                 TypeName(own.type) + ")",
             key, t.logical);
      return true;
    }
    if (t.type == btrfile::kPageTypeData &&
        (!btrfile::ByteReader(bytes).U8(5, usage_high) || !(usage_high & 0x80))) {
      Report(found, where() + std::string(": у страницы данных нет её признака"_cp), key,
             t.logical);
      return true;
    }
    if (index && facts.walk_whole[t.type - 0x80u])
      Report(found,
             where() + std::string(": индексная страница, до которой не доходит обход ключа"_cp),
             key, t.logical);
    return true;
  });
  for (uint64_t p = 2; p < pages; ++p)
    if (!Bit(accounted, p))
      Report(found,
             std::string("! Таблица страниц: физическая страница "_cp) + Num(p) +
                 std::string(" не учтена ни в одной записи таблицы"_cp),
             std::nullopt, p);
}

void Check5x(btrfile::OpenFile& file, const PageFacts& facts,
             const std::function<void(const Finding&)>& found) {
  const btrfile::FileLayout& layout = file.layout();
  // Which pages are data pages only the record pass tells, and which hold fragments only the
  // fragment chains: without either the rest cannot be told apart.
  if (!facts.records_whole || (layout.is_variable() && !facts.variable_known)) return;
  for (bool walk : facts.walk_whole)
    if (!walk) return;
  // Pages past the header's page count are not candidates of the record pass: not looked at.
  const uint64_t pages = std::min<uint64_t>(file.page_source().page_count(), layout.pages_in_use);
  for (uint64_t p = 1; p < pages; ++p) {
    if (p == 1 && !layout.collating_sequences.empty()) continue;
    if (Bit(facts.data_pages, p) || Bit(facts.reached, p) || Bit(facts.variable, p)) continue;
    Report(found,
           std::string("! Страница "_cp) + Num(p) +
               std::string(": не страница данных, не страница переменных частей и не индексная "
                           "страница, до которой доходит обход ключа"_cp),
           std::nullopt, p);
  }
}

}  // namespace

void CheckPages(btrfile::OpenFile& file, const PageFacts& facts,
                const std::function<void(const Finding&)>& found,
                const std::function<bool()>& stopped) {
  if (file.layout().is_6x())
    Check6x(file, facts, found, stopped);
  else
    Check5x(file, facts, found);
}

}  // namespace deepcheck
