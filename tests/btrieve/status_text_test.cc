// Status names and texts, the exception message and the one-line error text.
#include "btrieve/status_text.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/cp1251.h"

namespace btr {
namespace {

using plat::operator""_cp;

// Pins the status tables and the texts built from them: symbolic names, messages, the three-line
// exception text and the one-line error text. Names and messages cover different ranges, so a
// status can have one without the other, and the tests sample both sides of each boundary.
// Expected values are written out in full rather than computed, so a shifted entry or a changed
// space, dot or line separator fails. The cases share no state and need no engine.
TEST(StatusTables, EmptyNamesAreExactlyTheStatusesWithoutOne) {
  std::set<int> expected = {33, 70, 75, 89, 90, 108, 131, 132};
  // These twenty and the eight listed above make 28 nameless statuses; the set comparison fails on
  // a missing one as well as on an extra one.
  for (int s = 110; s <= 129; ++s) expected.insert(s);
  std::set<int> empty;
  for (int s = 0; s < static_cast<int>(BtrStatusNames.size()); ++s) {
    if (BtrStatusNames[s].empty()) {
      empty.insert(s);
    } else {
      // Checking the prefix of all other entries catches a stray value that is neither empty nor a
      // status name.
      EXPECT_EQ(BtrStatusNames[s].substr(0, 4), "BTR_") << s;
    }
  }
  EXPECT_EQ(empty, expected);
}

// A sample of names, with neighbours on both sides, so that an entry moved by one shows.
TEST(StatusTables, NamesOfSampledStatuses) {
  struct Case {
    int status;
    std::string_view name;
  } cases[] = {
      {1, "BTR_INVALID_OPERATION"},
      {2, "BTR_IOERROR"},
      {3, "BTR_FILE_NOT_OPEN"},
      {29, "BTR_INVALID_KEY_LENGTH"},
      {30, "BTR_NOT_A_BTRIEVE_FILE"},
      {31, "BTR_FILE_ALREADY_EXTENDED"},
      {34, "BTR_INVALID_EXTENSION_NAME"},
      {83, "BTR_READ_OUTSIDE_TRANS"},
      {84, "BTR_RECORD_IN_USE"},
      {85, "BTR_FILE_IN_USE"},
      {86, "BTR_FILE_TABLE_FULL"},
      {94, "BTR_PERMISSION_ERROR"},
      {109, "BTR_TRANSACTION_TO_COMPLEX"},
      {130, "BTR_NO_SYSTEM_LOCKS"},
      {133, "BTR_DEVELOPERS_KIT"},
  };
  for (const Case& c : cases) EXPECT_EQ(BtrStatusNames[c.status], c.name) << c.status;
}

TEST(StatusTables, MessageOfAStatusIsCappedAt100) {
  // The rows step over edges: 20, 21 and 22 surround a gap, and 98 to 101 show the texts ending
  // before the cap. Negative values and 32767 must fall back to the unknown-error text instead of
  // indexing the table.
  struct Case {
    int32_t status;
    std::string_view text;
  } cases[] = {
      {0, "Нет ошибки"_cp},
      {1, "Неправильная операция"_cp},
      {2, "Ошибка ввода/вывода"_cp},
      {8, "Неверное позиционирование"_cp},
      {9, "Конец файла"_cp},
      {10, "Ошибка значения модифицируемого ключа"_cp},
      {12, "Файл не найден"_cp},
      {19, "Неустранимая ошибка"_cp},
      {20, "Админисиратор Записей неактивен"_cp},
      {21, "Неизвестная ошибка"_cp},
      {22, "Длина буфера данных"_cp},
      {23, "Длина блока позиции"_cp},
      {30, "Не Btrieve-файл"_cp},
      {51, "Неверный владелец"_cp},
      {56, "Незавершенный индекс"_cp},
      {57, "Неизвестная ошибка"_cp},
      {58, "Буфер сжатия слишком мал"_cp},
      {79, "Неизвестная ошибка"_cp},
      {80, "Конфликт"_cp},
      {83, "Чтение вне транзакции"_cp},
      {84, "Запись занята"_cp},
      {85, "Файл занят"_cp},
      {86, "Таблица файла заполнена"_cp},
      {89, "Неизвестная ошибка"_cp},
      {90, "Таблица переназначения устройств заполнена"_cp},
      {91, "Ошибка сервера"_cp},
      {94, "Ошибка допуска"_cp},
      {96, "Ошибка коммуникационной среды"_cp},
      {97, "Сообщение для данных слишком мало"_cp},
      {98, "Внутренняя ошибка транзакции"_cp},
      {99, "Неизвестная ошибка"_cp},
      {100, "Неизвестная ошибка"_cp},
      {101, "Неизвестная ошибка"_cp},
      {32767, "Неизвестная ошибка"_cp},
      {-1, "Неизвестная ошибка"_cp},
      {-32768, "Неизвестная ошибка"_cp},
      {65536 + 5, "Дубликат значения ключа"_cp},  // only the low 16 bits count
  };
  // The value 65541 is 0x10005, whose low half is 5, so it gets the text for a duplicate key.
  for (const Case& c : cases) EXPECT_EQ(BtrMessageText(c.status), c.text) << c.status;
}

TEST(EBtrieveExceptionTest, MessageHasThreeLinesSeparatedByLoneCR) {
  // Status 33 has an empty name yet keeps the dot after it, while 134 and -1 lose both name and
  // dot. Statuses 103 and 133 have a name but only the unknown-error text.
  struct Case {
    int32_t status;
    std::string file;
    std::string_view message;
  } cases[] = {
      {9, "d:\\base\\a.dbt", "Ошибка Btrieve  9. \rBTR_ENDOFFILE. Конец файла\rФайл  a.dbt."_cp},
      {33, "a.dbt", "Ошибка Btrieve  33. \r. Неизвестная ошибка\rФайл  a.dbt."_cp},
      {103, "a.dbt",
       "Ошибка Btrieve  103. \rBTR_CHUNK_OFFSET_TOO_BIG. Неизвестная ошибка\rФайл  a.dbt."_cp},
      {133, "a.dbt",
       "Ошибка Btrieve  133. \rBTR_DEVELOPERS_KIT. Неизвестная ошибка\rФайл  a.dbt."_cp},
      {134, "a.dbt", "Ошибка Btrieve  134. \rНеизвестная ошибка\rФайл  a.dbt."_cp},
      {-1, "a.dbt", "Ошибка Btrieve  -1. \rНеизвестная ошибка\rФайл  a.dbt."_cp},
      {0, "", "Ошибка Btrieve  0. \rBTR_SUCCESS. Нет ошибки\rФайл  ."_cp},
  };
  for (const Case& c : cases) {
    const EBtrieveException e(c.status, c.file);
    EXPECT_EQ(std::string_view(e.what()), c.message) << c.status;
    // The exception keeps the status as passed, so callers can compare it with the engine's
    // number.
    EXPECT_EQ(e.Status, c.status);
  }
}

TEST(EBtrieveExceptionTest, FileNameLosesItsDirectory) {
  // Slash, backslash and the drive colon all end the directory part, and the last one in the path
  // counts, even when they are mixed. A path ending in a separator leaves an empty name.
  struct Case {
    std::string path;
    std::string_view name;
  } cases[] = {
      {"d:\\base\\a.dbt", "a.dbt"}, {"/srv/base/a.dbt", "a.dbt"}, {"d:a.dbt", "a.dbt"},
      {"a.dbt", "a.dbt"},           {"/srv/base/", ""},           {"d:\\x/y\\z.dbt", "z.dbt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameWithoutDirectory(c.path), c.name) << c.path;
    // Copied into a string because the temporary exception, and the text what() points to, are
    // gone after this statement.
    const std::string what = EBtrieveException(9, c.path).what();
    // The file name is on the last line, so the text from the last CR onward is compared.
    EXPECT_EQ(what.substr(what.rfind('\r')), std::string("\rФайл  "_cp) + std::string(c.name) + ".")
        << c.path;
  }
}

TEST(StatusErrorTextTest, NamesCodeAndMessageOrNothingForSuccess) {
  EXPECT_EQ(StatusErrorText(-1), "Код ошибки -1 Неизвестная ошибка"_cp);
  EXPECT_EQ(StatusErrorText(22), "Код ошибки 22 Длина буфера данных"_cp);
  // Success gives no text at all here, although BtrMessageText has a message for status 0.
  EXPECT_EQ(StatusErrorText(0), "");
}

}  // namespace
}  // namespace btr
