// The options dialog: its form at creation, the fill and the handlers that keep the boxes
// consistent with one another, and what OK, Enter, Cancel, Esc and the close box copy.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <optional>
#include <vector>

#include "platform/cp1251.h"
#include "ui/options_dialog.h"

using engine::CheckSettings;
using plat::operator""_cp;

namespace options_test {

using Edit = std::function<void(CheckSettings&)>;

// One thing done to the dialog, by the operator or by code.
struct Step {
  // kClick calls click(), while kMouse and kSpace send the input events themselves. kSet goes
  // through setChecked(), which works on a disabled box as well, so it is the one kind of step on
  // a box that reaches a box the operator cannot.
  enum Kind { kFill, kClick, kMouse, kSpace, kSet, kCancel } kind;
  const char* box = nullptr;
  bool on = false;
  // An empty function stands for no edit; Run tests it before the call, since calling an empty
  // std::function throws.
  Edit edit;  // kFill: applied to the defaults to give the settings filled in
};
using Steps = std::vector<Step>;

Step Fill(Edit edit = {}) {
  return {Step::kFill, nullptr, false, std::move(edit)};
}
// The operator's click, space bar and mouse: a disabled box takes none of them.
Step Click(const char* box) {
  return {Step::kClick, box, false, {}};
}
Step Space(const char* box) {
  return {Step::kSpace, box, false, {}};
}
Step Mouse(const char* box) {
  return {Step::kMouse, box, false, {}};
}
// Code setting a box's state.
Step Set(const char* box, bool on) {
  return {Step::kSet, box, on, {}};
}
Step Cancel() {
  return {Step::kCancel, nullptr, false, {}};
}

// The boxes with their settings, in the order of the state strings below.
struct BoxSetting {
  const char* box;
  // A pointer to member, so that one table serves to read and to write the flag in whichever
  // CheckSettings is at hand.
  bool CheckSettings::*setting;
};
// The order must agree with kGroups: States and Describe carry one index through this table while
// they count off the groups, so the group sizes have to add up to the number of rows here,
// 1+2+1+3+3+1+3 = 14. A box added to one must be added to the other and to the expected strings.
const BoxSetting kBoxes[] = {
    {"ChCheckRec", &CheckSettings::CheckRec},
    {"ChCheckDate", &CheckSettings::CheckDate},
    {"Ch321297", &CheckSettings::Allow321297},
    {"ChCheckTime", &CheckSettings::CheckTime},
    {"ChCheckzstring", &CheckSettings::CheckZstring},
    {"ChzstringTerm", &CheckSettings::ZstringTerm},
    {"Chzstring131", &CheckSettings::Zstring131},
    {"ChCheckstring", &CheckSettings::CheckString},
    {"ChstringTerm", &CheckSettings::StringTerm},
    {"Chstring131", &CheckSettings::String131},
    {"ChCheckFloat", &CheckSettings::CheckFloat},
    {"ChSayStru", &CheckSettings::SayStru},
    {"ChNoScan", &CheckSettings::NoScan},
    {"ChReverse", &CheckSettings::Reverse},
};
// Boxes per group of a state string:
//   ChCheckRec | ChCheckDate Ch321297 | ChCheckTime | ChCheckzstring ChzstringTerm Chzstring131 |
//   ChCheckstring ChstringTerm Chstring131 | ChCheckFloat | ChSayStru ChNoScan ChReverse
// One letter per box: X checked, x checked but disabled, - clear, . clear and disabled.
const int kGroups[] = {1, 2, 1, 3, 3, 1, 3};

// Before any fill every box is clear, whatever the settings given to the constructor hold, and
// ChstringTerm alone is disabled.
const char* const kFresh = "- -- - --- -.- - ---";
const char* const kDefaults = "X XX X XXX X.X X X--";
// Only ChSayStru keeps its check from the defaults beside ChNoScan itself; the other twelve boxes
// are clear and disabled.
const char* const kNoScan = ". .. . ... ... . XX.";

// Finds the box by object name at any depth, so boxes inside GroupBox1 are found from the dialog.
// A name that matches nothing ends the whole program through qFatal, so a misspelt row cannot pass
// or go on with a null pointer. The dialog keeps ownership.
QCheckBox* Box(TFOptions& d, const char* name) {
  auto* box = d.findChild<QCheckBox*>(name);
  if (!box) qFatal("no checkbox %s", name);
  return box;
}

// As Box, for a control of any class. With W = QWidget the name alone decides, which Controls and
// the Enter rows of Closing_data rely on.
template <typename W>
W* Child(TFOptions& d, const char* name) {
  auto* w = d.findChild<W*>(name);
  if (!w) qFatal("no control %s", name);
  return w;
}

// Writes one letter per box and a blank between groups. The index i runs on across groups while k
// starts again in each: the first group takes box 0, the second boxes 1 and 2, the third box 3.
QString States(TFOptions& d) {
  QString out;
  std::size_t i = 0;
  for (int group : kGroups) {
    if (!out.isEmpty()) out += ' ';
    for (int k = 0; k < group; ++k, ++i) {
      const QCheckBox* box = Box(d, kBoxes[i].box);
      // Checked and enabled are independent: a fill can check a box that a handler has just
      // disabled, which gives 'x', and a cleared box that is disabled gives '.'.
      out += box->isChecked() ? (box->isEnabled() ? 'X' : 'x') : (box->isEnabled() ? '-' : '.');
    }
  }
  return out;
}

// All sixteen settings in one line, flags in the groups of the state strings.
QString Describe(const CheckSettings& s) {
  QString flags;
  std::size_t i = 0;
  for (int group : kGroups) {
    if (!flags.isEmpty()) flags += ' ';
    for (int k = 0; k < group; ++k, ++i) flags += s.*kBoxes[i].setting ? '1' : '0';
  }
  // The owner goes in as hex: any byte is then visible and compared exactly, and no '%' in it can
  // be taken for a place marker by the next arg(). An owner "%3" becomes 2533; put in raw, it
  // would be replaced by the flags.
  return QStringLiteral("order %1 owner \"%2\" flags %3")
      .arg(int{s.ReadOrder})
      .arg(QString::fromLatin1(QByteArray::fromStdString(s.Owner).toHex()))
      .arg(flags);
}

// Runs the steps; gives the settings of the last fill.
std::optional<CheckSettings> Run(TFOptions& d, const Steps& steps) {
  std::optional<CheckSettings> filled;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kFill:
        // Each fill starts again from the defaults, so the edits of successive fills do not add
        // up: a fill with NoScan on followed by a plain Fill() passes NoScan off.
        filled = CheckSettings{};
        if (step.edit) step.edit(*filled);
        d.Fill(*filled);
        break;
      case Step::kClick:
        Box(d, step.box)->click();
        break;
      case Step::kSpace:
        QTest::keyClick(Box(d, step.box), Qt::Key_Space);
        break;
      case Step::kMouse:
        // A point near the left edge, halfway down a box 17 high. Without it the click would go to
        // the middle of the widget, which can lie to the right of the caption, where a checkbox
        // does not react.
        QTest::mouseClick(Box(d, step.box), Qt::LeftButton, {}, QPoint(6, 8));
        break;
      case Step::kSet:
        Box(d, step.box)->setChecked(step.on);
        break;
      case Step::kCancel:
        Child<QPushButton>(d, "BitBtnCancel")->click();
        break;
    }
  }
  return filled;
}

// Turns a control's text into code page 1251, the form of the _cp literals, so captions are
// compared byte for byte.
QByteArray Cp1251(const QString& text) {
  return QByteArray::fromStdString(plat::Utf8ToCp1251(text.toStdString()));
}
QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), text.size());
}

}  // namespace options_test

// Qt needs these types registered before they can be columns of a data table. The macro has to
// stand at global scope, hence outside options_test, and ahead of the first addColumn or QFETCH
// that uses the type.
Q_DECLARE_METATYPE(options_test::Steps)
Q_DECLARE_METATYPE(options_test::Edit)
Q_DECLARE_METATYPE(std::function<void(TFOptions&)>)

using namespace options_test;

// Qt Test runs each private slot as a test; a slot named with _data runs first and fills the
// table, and its partner is then called once per row. Each test makes its own settings and dialog,
// so rows and tests share no state and may run alone or in any order.
class OptionsDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void FormAtCreation();
  void CentredOnTheScreen();
  void Controls_data();
  void Controls();
  void TabOrder();
  void Cascades_data();
  void Cascades();
  void OkCopiesEachBox_data();
  void OkCopiesEachBox();
  void FillThenOk_data();
  void FillThenOk();
  void Closing_data();
  void Closing();
};

// Looks at the dialog before any Fill: the controls do not show the settings handed to the
// constructor until Fill copies them.
void OptionsDialogTest::FormAtCreation() {
  CheckSettings settings;
  TFOptions d(settings);
  QCOMPARE(Cp1251(d.windowTitle()), Bytes("Параметры проверки"_cp));
  QCOMPARE(d.size(), QSize(588, 387));
  // Equal minimum and maximum sizes are what keep the operator from resizing the form.
  QCOMPARE(d.minimumSize(), QSize(588, 387));
  QCOMPARE(d.maximumSize(), QSize(588, 387));
  // pixelSize() gives -1 for a font set in points, so this also holds the form to a size that does
  // not change with the screen's resolution.
  QCOMPARE(d.font().pixelSize(), 11);

  QCOMPARE(States(d), QString(kFresh));
  // QButtonGroup gives -1 when no button is checked.
  QCOMPARE(d.RGOrder()->checkedId(), -1);
  // The items lie inside the group's frame, one below the other from the top.
  const QRect inside = Child<QGroupBox>(d, "RGOrder")->contentsRect();
  // The smallest y the next item may have. QRect::bottom() is the last row inside the rectangle,
  // hence the + 1 below: an item at y 20 and 17 high has bottom 36, and the next may start at 37.
  int below = inside.top();
  for (int i = 0; i < 3; ++i) {
    const QAbstractButton* item = d.RGOrder()->button(i);
    QVERIFY(item);
    // The ids 0 to 2 are tied to the names here; the read order in the settings is the id plus
    // one, as FillThenOk and Closing expect.
    QCOMPARE(item->objectName(), QStringLiteral("RGOrderItem%1").arg(i));
    QVERIFY(inside.contains(item->geometry()));
    QCOMPARE(item->x(), 8);
    QVERIFY(item->y() >= below);
    below = item->geometry().bottom() + 1;
  }
  QVERIFY(d.RGOrder()->exclusive());

  auto* owner = Child<QLineEdit>(d, "EOwner");
  QCOMPARE(owner->echoMode(), QLineEdit::Password);
  QCOMPARE(owner->text(), QString());

  auto* ok = Child<QPushButton>(d, "BitBtnOK");
  auto* cancel = Child<QPushButton>(d, "BitBtnCancel");
  QVERIFY(ok->isDefault());
  QVERIFY(!cancel->isDefault());
  QVERIFY(!ok->icon().isNull());
  QVERIFY(!cancel->icon().isNull());
}

// The parent sits in the corner, its centre near (109, 59), so a dialog centred over it would miss
// the centre of the screen and fail.
void OptionsDialogTest::CentredOnTheScreen() {
  // Not over its parent, as a dialog with a parent would be by default.
  QWidget parent;
  parent.setGeometry(10, 10, 200, 100);
  parent.show();
  CheckSettings settings;
  TFOptions d(settings, &parent);
  d.show();
  QCOMPARE(d.frameGeometry().center(), d.screen()->availableGeometry().center());
  d.hide();
  d.show();  // the second showing, with the frame known
  QCOMPARE(d.frameGeometry().center(), d.screen()->availableGeometry().center());
}

// One row per control, tagged with its object name, which Controls uses to find it. Geometry is
// relative to the parent named in the row, not to the dialog.
void OptionsDialogTest::Controls_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("parent");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QByteArray>("caption");  // code page 1251
  QTest::addColumn<QByteArray>("hint");

  const auto row = [](const char* name, const char* kind, const char* parent, QRect geometry,
                      std::string_view caption, std::string_view hint = {}) {
    // The values must be streamed in the order of the addColumn calls above, and with their exact
    // types.
    QTest::newRow(name) << kind << parent << geometry << Bytes(caption) << Bytes(hint);
  };
  row("RGOrder", "QGroupBox", "TFOptions", {8, 8, 201, 73}, "Порядок чтения"_cp);
  // The items' places are the group's to choose: no geometry.
  row("RGOrderItem0", "QRadioButton", "RGOrder", {}, "В физическом порядке"_cp);
  row("RGOrderItem1", "QRadioButton", "RGOrder", {}, "По нулевому ключу"_cp);
  row("RGOrderItem2", "QRadioButton", "RGOrder", {}, "По всем ключам (долго)"_cp);
  row("ChSayStru", "QCheckBox", "TFOptions", {224, 16, 161, 17}, "Расказывать о структуре"_cp);
  row("ChNoScan", "QCheckBox", "TFOptions", {224, 40, 121, 17}, "Не сканировать"_cp,
      "Файлы просто открываются"_cp);
  row("ChReverse", "QCheckBox", "TFOptions", {224, 64, 169, 17}, "Читать в обратном порядке"_cp,
      "Удобно, если предполагаются \"свежие\" ошибки"_cp);
  row("GroupBox2", "QGroupBox", "TFOptions", {408, 16, 169, 49}, "Владелец"_cp);
  // An empty caption, because Controls reads text from buttons, group boxes and labels only; the
  // content of the edit is checked elsewhere.
  row("EOwner", "QLineEdit", "GroupBox2", {8, 16, 153, 21}, {});
  row("GroupBox1", "QGroupBox", "TFOptions", {8, 96, 569, 233}, "Логическая проверка записей"_cp);
  row("ChCheckRec", "QCheckBox", "GroupBox1", {8, 24, 161, 17}, "Проверять ключевые поля"_cp,
      "Проверять значения полей, узнаваемых по ключам"_cp);
  row("ChCheckDate", "QCheckBox", "GroupBox1", {24, 56, 169, 17}, "Проверять поля  \"Date\""_cp);
  row("Ch321297", "QCheckBox", "GroupBox1", {192, 56, 193, 17}, "Допустимы 32, 33 декабря 1997"_cp,
      "Для баз Merkon"_cp);
  row("ChCheckTime", "QCheckBox", "GroupBox1", {24, 80, 153, 17}, "Проверять поля \"Time\""_cp);
  row("ChCheckzstring", "QCheckBox", "GroupBox1", {24, 104, 153, 17},
      "Проверять поля \"zString\""_cp);
  row("ChzstringTerm", "QCheckBox", "GroupBox1", {192, 104, 241, 17},
      "Терминатор в первых 255 байтах"_cp);
  row("Chzstring131", "QCheckBox", "GroupBox1", {392, 104, 169, 17},
      "Недопустимы символы 1..31"_cp);
  row("ChCheckstring", "QCheckBox", "GroupBox1", {24, 128, 153, 17},
      "Проверять поля \"String\""_cp);
  row("ChstringTerm", "QCheckBox", "GroupBox1", {192, 128, 193, 17},
      "Терминатор в первых 255 байтах"_cp);
  row("Chstring131", "QCheckBox", "GroupBox1", {392, 128, 169, 17}, "Недопустимы символы 1..31"_cp);
  row("ChCheckFloat", "QCheckBox", "GroupBox1", {24, 152, 153, 17}, "Проверять поля \"Float\""_cp);
  row("Label2", "QLabel", "GroupBox1", {24, 192, 189, 13},
      ".  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  ");
  row("Label1", "QLabel", "GroupBox1", {24, 208, 274, 13},
      "Проверка остальных типов будет реализована позже"_cp, "Может быть ..."_cp);
  row("BitBtnOK", "QPushButton", "TFOptions", {168, 352, 75, 25}, "OK");
  row("BitBtnCancel", "QPushButton", "TFOptions", {352, 352, 75, 25}, "Cancel");
}

void OptionsDialogTest::Controls() {
  QFETCH(QString, kind);
  QFETCH(QString, parent);
  QFETCH(QRect, geometry);
  QFETCH(QByteArray, caption);
  QFETCH(QByteArray, hint);
  CheckSettings settings;
  TFOptions d(settings);
  const QByteArray name = QTest::currentDataTag();
  QWidget* w = Child<QWidget>(d, name.constData());
  // inherits() accepts a subclass too, so a control may be of a class derived from the one named.
  QVERIFY2(w->inherits(kind.toLatin1()), w->metaObject()->className());
  QCOMPARE(w->parentWidget()->objectName(), parent);

  QString text;
  // No widget is more than one of these three classes, so at most one cast succeeds; for any other
  // class the text stays empty.
  if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
  if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
  QCOMPARE(Cp1251(text), caption);
  QCOMPARE(Cp1251(w->toolTip()), hint);

  // The {} of the RGOrderItem rows is a default QRect, whose width and height are 0, and that is
  // what isNull() tests.
  if (geometry.isNull()) {
    // The radio group lays out its items itself (FormAtCreation).
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    // A label grows to the right when its text is wider than its place in this font.
    QCOMPARE(w->pos(), geometry.topLeft());
    QCOMPARE(w->height(), geometry.height());
    QVERIFY(w->width() >= geometry.width());
    // Wide enough for its whole text, so nothing of the caption is cut off.
    QVERIFY(w->width() >= l->sizeHint().width());
  } else {
    QCOMPARE(w->geometry(), geometry);
  }
}

// Walks the whole ring of controls with the Tab key. The fill comes first because it selects a
// radio item and checks the boxes that leave their options enabled; with a fresh dialog no item
// would be selected.
void OptionsDialogTest::TabOrder() {
  CheckSettings settings;
  TFOptions d(settings);
  d.Fill(settings);
  d.show();
  QApplication::setActiveWindow(&d);
  // Without an active window there is no focus widget, and the key presses below would have no
  // receiver.
  QVERIFY(QTest::qWaitForWindowActive(&d));
  Child<QWidget>(d, "RGOrderItem0")->setFocus();

  // The disabled ChstringTerm is passed over; the radio group is one stop, its selected item.
  const QStringList expected = {"ChSayStru",      "ChNoScan",      "ChReverse",    "EOwner",
                                "ChCheckRec",     "ChCheckDate",   "Ch321297",     "ChCheckTime",
                                "ChCheckzstring", "ChzstringTerm", "Chzstring131", "ChCheckstring",
                                "Chstring131",    "ChCheckFloat",  "BitBtnOK",     "BitBtnCancel",
                                "RGOrderItem0"};
  QStringList seen;
  // Seventeen presses for seventeen names: the last one leads from BitBtnCancel back to the
  // starting item, which shows that the ring closes.
  for (qsizetype i = 0; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "none");
  }
  QCOMPARE(seen, expected);
}

// Each row gives steps and the state string expected after them. To change a rule of the dialog,
// follow the letters group by group as kGroups divides them.
void OptionsDialogTest::Cascades_data() {
  QTest::addColumn<Steps>("steps");
  QTest::addColumn<QString>("states");

  const auto row = [](const char* name, Steps steps, const char* states) {
    QTest::newRow(name) << steps << QString(states);
  };
  const Edit noScanReverse = [](CheckSettings& s) { s.NoScan = s.Reverse = true; };

  row("fresh dialog", {}, kFresh);
  row("first fill with the defaults", {Fill()}, kDefaults);

  // ChNoScan governs ChReverse and ChCheckRec, and through it the ten type boxes and options.
  row("NoScan checked", {Fill(), Click("ChNoScan")}, kNoScan);
  row("NoScan by the mouse", {Fill(), Mouse("ChNoScan")}, kNoScan);
  row("NoScan by the space bar", {Fill(), Space("ChNoScan")}, kNoScan);
  // The second click gives back the two boxes that ChNoScan governs directly, but ChCheckRec
  // returns unchecked, so the type boxes below it stay disabled. The checks lost to the first
  // click are not restored.
  row("NoScan unchecked again enables only Reverse and CheckRec",
      {Fill(), Click("ChNoScan"), Click("ChNoScan")}, "- .. . ... ... . X--");
  row("disabled boxes take no clicks",
      {Fill(), Click("ChNoScan"), Click("ChReverse"), Mouse("ChCheckRec"), Space("ChCheckDate")},
      kNoScan);
  // setChecked() must set off the same cascade as a click, since Fill depends on it.
  row("NoScan set by code", {Fill(), Set("ChNoScan", true)}, kNoScan);

  // ChCheckRec governs the five type boxes, and clears their options too.
  row("CheckRec cleared", {Fill(), Click("ChCheckRec")}, "- .. . ... ... . X--");
  row("CheckRec checked again enables the type boxes, unchecked",
      {Fill(), Click("ChCheckRec"), Click("ChCheckRec")}, "X -. - -.. -.. - X--");
  row("then Date enables its option",
      {Fill(), Click("ChCheckRec"), Click("ChCheckRec"), Click("ChCheckDate")},
      "X X- - -.. -.. - X--");
  row("then zString enables both its options",
      {Fill(), Click("ChCheckRec"), Click("ChCheckRec"), Click("ChCheckzstring")},
      "X -. - X-- -.. - X--");
  row("then String enables String131 only",
      {Fill(), Click("ChCheckRec"), Click("ChCheckRec"), Click("ChCheckstring")},
      "X -. - -.. X.- - X--");

  // A type box governs its own options.
  row("Date cleared", {Fill(), Click("ChCheckDate")}, "X -. X XXX X.X X X--");
  row("Date checked again", {Fill(), Click("ChCheckDate"), Click("ChCheckDate")},
      "X X- X XXX X.X X X--");
  row("zString cleared", {Fill(), Click("ChCheckzstring")}, "X XX X -.. X.X X X--");
  // Clearing the type box cleared its options, so checking it again leaves them enabled but empty:
  // XXX becomes -.. and then X--.
  row("zString checked again", {Fill(), Click("ChCheckzstring"), Click("ChCheckzstring")},
      "X XX X X-- X.X X X--");
  row("String cleared", {Fill(), Click("ChCheckstring")}, "X XX X XXX -.. X X--");
  row("String checked again", {Fill(), Click("ChCheckstring"), Click("ChCheckstring")},
      "X XX X XXX X.- X X--");
  row("boxes that govern nothing",
      {Fill(), Click("ChCheckTime"), Click("ChCheckFloat"), Click("ChSayStru"), Click("ChReverse"),
       Click("Ch321297"), Click("Chzstring131")},
      "X X- - XX- X.X - --X");

  // Nothing ever enables ChstringTerm, so the operator can never check it.
  row("StringTerm takes no click", {Fill(), Click("ChstringTerm")}, kDefaults);
  row("StringTerm takes no mouse or space bar",
      {Fill(), Mouse("ChstringTerm"), Space("ChstringTerm")}, kDefaults);
  // ChCheckRec and ChCheckstring are switched on again after every cascade that cleared them, so
  // at the end ChstringTerm has every reason to be enabled except that no handler does it.
  row("StringTerm stays disabled through every cascade",
      {Fill(), Click("ChCheckstring"), Click("ChCheckstring"), Click("ChCheckRec"),
       Click("ChCheckRec"), Click("ChCheckstring"), Click("ChNoScan"), Click("ChNoScan"),
       Click("ChCheckRec"), Click("ChCheckstring"), Click("ChstringTerm")},
      "X -. - -.. X.- - X--");

  // The fill sets the boxes in a fixed order, and each change runs its handler on the spot.
  row("fill with CheckRec off on a fresh dialog changes no state of CheckRec, so runs nothing",
      {Fill([](CheckSettings& s) { s.CheckRec = false; })}, "- XX X XXX X.X X X--");
  // ChCheckRec goes from checked to clear, so its handler clears and disables the type boxes; the
  // fill then checks them while disabled, giving 'x'. Checking ChCheckDate still runs its own
  // handler, which enables Ch321297, hence "xX": a disabled box with an enabled option.
  row("fill with CheckRec off after a fill with it on: the later boxes are checked, disabled",
      {Fill(), Fill([](CheckSettings& s) { s.CheckRec = false; })}, "- xX x xXX x.X x X--");
  row("fill with the settings a cleared CheckRec leaves",
      {Fill(), Fill([](CheckSettings& s) {
         s.CheckRec = s.CheckDate = s.CheckTime = s.Allow321297 = s.CheckFloat = false;
         s.CheckZstring = s.ZstringTerm = s.Zstring131 = false;
         s.CheckString = s.StringTerm = s.String131 = false;
       })},
      "- .. . ... ... . X--");
  // Clearing ChCheckDate clears and disables Ch321297, and the fill sets that option afterwards
  // from its own setting, so it ends up as 'x'.
  row("fill with Date off keeps Allow321297, disabled",
      {Fill(), Fill([](CheckSettings& s) { s.CheckDate = false; })}, "X -x X XXX X.X X X--");
  // This pins the place of ChNoScan in the fill: were it set before ChCheckRec and the type boxes,
  // they would be checked again after its handler had cleared them.
  row("fill with NoScan on clears what came before it",
      {Fill(), Fill([](CheckSettings& s) { s.NoScan = true; })}, kNoScan);
  row("fill with NoScan and Reverse on checks Reverse after NoScan disabled it",
      {Fill(), Fill(noScanReverse)}, ". .. . ... ... . XXx");
  row("fill with StringTerm on checks the disabled box",
      {Fill([](CheckSettings& s) { s.StringTerm = true; })}, "X XX X XXX XxX X X--");
  // The fill must undo the disabling as well. ChCheckRec is checked while still disabled, and
  // becomes enabled when ChNoScan is cleared later in the same fill.
  row("fill after NoScan was left checked by Cancel", {Fill(), Click("ChNoScan"), Cancel(), Fill()},
      kDefaults);
  row("fill with the defaults after a fill with NoScan on", {Fill(), Fill(noScanReverse), Fill()},
      kDefaults);
}

// Checks a row twice: the look of the boxes after the steps, then what OK makes of that look.
void OptionsDialogTest::Cascades() {
  QFETCH(Steps, steps);
  QFETCH(QString, states);
  CheckSettings settings;
  TFOptions d(settings);
  const std::optional<CheckSettings> filled = Run(d, steps);
  QCOMPARE(States(d), states);

  // OK writes each box's state into its setting; the order and the owner are those filled in.
  CheckSettings expected;
  if (filled) {
    expected = *filled;
  } else {
    expected.Owner.clear();  // the edit is empty until a fill; no item selected keeps the order
  }
  // Read before OK is pressed, and by isChecked() alone: a box that is checked but disabled, 'x',
  // still counts as true in the settings.
  for (const BoxSetting& b : kBoxes) expected.*b.setting = Box(d, b.box)->isChecked();
  Child<QPushButton>(d, "BitBtnOK")->click();
  QCOMPARE(Describe(settings), Describe(expected));
}

void OptionsDialogTest::OkCopiesEachBox_data() {
  QTest::addColumn<int>("index");
  for (int i = 0; i < int(std::size(kBoxes)); ++i) QTest::newRow(kBoxes[i].box) << i;
}

// Flips one box per row against the defaults, so a box wired to the wrong setting shows up as two
// flags that differ from the expected ones.
void OptionsDialogTest::OkCopiesEachBox() {
  QFETCH(int, index);
  const BoxSetting& b = kBoxes[index];
  CheckSettings settings;
  TFOptions d(settings);
  d.Fill(settings);
  {
    // Only this box changes: its handler is kept out.
    QCheckBox* box = Box(d, b.box);
    // The blocker lasts to the end of this scope only, so the OK click below runs with signals
    // restored. It silences this box alone.
    const QSignalBlocker blocker(box);
    box->setChecked(!box->isChecked());
  }
  Child<QPushButton>(d, "BitBtnOK")->click();
  CheckSettings expected;
  expected.*b.setting = !(expected.*b.setting);
  QCOMPARE(Describe(settings), Describe(expected));
}

// An empty change means that OK must write back just what was filled in.
void OptionsDialogTest::FillThenOk_data() {
  QTest::addColumn<Edit>("fill");
  QTest::addColumn<Edit>("change");  // from the settings filled in to those OK writes

  for (const BoxSetting& b : kBoxes) {
    const auto setting = b.setting;
    const Edit flip = [setting](CheckSettings& s) { s.*setting = !(s.*setting); };
    Edit change;
    // Only this flip alters other settings. Clearing ChCheckRec or a type box disables boxes too,
    // but the fill checks them again afterwards and OK ignores the disabling, so those rows need
    // no change.
    if (setting == &CheckSettings::NoScan) {
      change = [](CheckSettings& s) {
        s.Reverse = false;
        for (const BoxSetting& c : kBoxes)
          if (c.setting != &CheckSettings::NoScan && c.setting != &CheckSettings::SayStru &&
              c.setting != &CheckSettings::Reverse)
            s.*c.setting = false;
      };
    }
    QTest::newRow(qPrintable(QStringLiteral("%1 flipped").arg(b.box))) << flip << change;
  }
  const auto order = [](int order) {
    return Edit([order](CheckSettings& s) { s.ReadOrder = static_cast<uint8_t>(order); });
  };
  QTest::newRow("order by key 0") << order(2) << Edit();
  QTest::newRow("order by all keys") << order(3) << Edit();
  // The three items stand for orders 1 to 3; a value outside that range is drawn to the nearer
  // end, so OK writes 1 for 0 and 3 for 4.
  QTest::newRow("order 0 selects the first item") << order(0) << order(1);
  QTest::newRow("order 4 selects the last item") << order(4) << order(3);
  const auto owner = [](std::string_view owner) {
    // The lambda keeps the view and not a copy of the characters, so they must live until
    // FillThenOk runs the edit, as those of a literal do.
    return Edit([owner](CheckSettings& s) { s.Owner = owner; });
  };
  QTest::newRow("empty owner") << owner("") << Edit();
  QTest::newRow("owner with blanks, not trimmed") << owner("  kav 31  ") << Edit();
  QTest::newRow("owner in Cyrillic") << owner("Владелец"_cp) << Edit();
  // Code page 1251 has no character at 0x98, yet the byte must survive the way into the edit and
  // back: Describe shows this owner as 610198ff on both sides.
  QTest::newRow("owner with bytes 1, 0x98, 0xFF") << owner("a\x01\x98\xFF") << Edit();
}

void OptionsDialogTest::FillThenOk() {
  QFETCH(Edit, fill);
  QFETCH(Edit, change);
  CheckSettings settings;
  TFOptions d(settings);
  // The defaults go in first so that the second fill changes boxes and runs their handlers; on a
  // fresh dialog, turning CheckRec off would change nothing.
  d.Fill(CheckSettings{});
  CheckSettings filled;
  fill(filled);
  d.Fill(filled);
  Child<QPushButton>(d, "BitBtnOK")->click();
  CheckSettings expected = filled;
  if (change) change(expected);
  QCOMPARE(Describe(settings), Describe(expected));
}

void OptionsDialogTest::Closing_data() {
  using Action = std::function<void(TFOptions&)>;
  QTest::addColumn<Action>("close");
  QTest::addColumn<bool>("accepted");

  // The control takes the focus first, because which button Enter presses depends on it: a focused
  // push button takes the key itself, as in the Cancel row, and elsewhere the dialog's default
  // button gets it.
  const auto enterIn = [](const char* name) {
    return Action([name](TFOptions& d) {
      QWidget* w = Child<QWidget>(d, name);
      w->setFocus();
      QTest::keyClick(w, Qt::Key_Return);
    });
  };
  QTest::newRow("OK button") << Action([](TFOptions& d) {
    QTest::mouseClick(Child<QPushButton>(d, "BitBtnOK"), Qt::LeftButton);
  }) << true;
  QTest::newRow("Enter on a checkbox") << enterIn("ChSayStru") << true;
  QTest::newRow("Enter in the owner edit") << enterIn("EOwner") << true;
  QTest::newRow("Enter on the Cancel button") << enterIn("BitBtnCancel") << false;
  QTest::newRow("Cancel button") << Action([](TFOptions& d) {
    QTest::mouseClick(Child<QPushButton>(d, "BitBtnCancel"), Qt::LeftButton);
  }) << false;
  // The checkbox has no use for Esc, so the key passes up to the dialog, which rejects.
  QTest::newRow("Esc") << Action([](TFOptions& d) {
    QTest::keyClick(Child<QWidget>(d, "ChSayStru"), Qt::Key_Escape);
  }) << false;
  QTest::newRow("close box") << Action([](TFOptions& d) { d.close(); }) << false;
}

// Changes one box, the order and the owner, closes the dialog in the row's way, and checks that
// the settings took all of the changes or none.
void OptionsDialogTest::Closing() {
  using Action = std::function<void(TFOptions&)>;
  QFETCH(Action, close);
  QFETCH(bool, accepted);
  CheckSettings settings;
  TFOptions d(settings);
  d.Fill(settings);
  Box(d, "ChNoScan")->click();
  d.RGOrder()->button(2)->click();
  Child<QLineEdit>(d, "EOwner")->setText("other");

  // exec() does not return until the dialog closes, so the action is queued to run inside its
  // event loop. The captured references stay valid because exec() ends before this function does.
  QTimer::singleShot(0, &d, [&] { close(d); });
  QTimer::singleShot(5000, &d, &QDialog::reject);  // a dialog that stayed open fails, not hangs
  const int result = d.exec();
  QCOMPARE(result == QDialog::Accepted, accepted);

  // A rejected dialog must leave the settings at the defaults they started with, so nothing is
  // changed here for those rows.
  CheckSettings expected;
  if (accepted) {
    expected.NoScan = true;
    expected.Reverse = expected.CheckRec = false;
    expected.CheckDate = expected.CheckTime = expected.CheckFloat = expected.Allow321297 = false;
    expected.CheckZstring = expected.ZstringTerm = expected.Zstring131 = false;
    expected.CheckString = expected.StringTerm = expected.String131 = false;
    // Button id 2, clicked above, is written as order 3.
    expected.ReadOrder = 3;
    expected.Owner = "other";
  }
  QCOMPARE(Describe(settings), Describe(expected));

  // What was abandoned stays in the controls only until the next fill.
  if (!accepted) QCOMPARE(States(d), QString(kNoScan));
  // Fills from the settings the dialog itself wrote or left alone, so an accepted change must come
  // back into the controls and an abandoned one must vanish from them.
  d.Fill(settings);
  QCOMPARE(States(d), QString(accepted ? kNoScan : kDefaults));
  QCOMPARE(d.RGOrder()->checkedId(), accepted ? 2 : 0);
  QCOMPARE(Child<QLineEdit>(d, "EOwner")->text(), accepted ? "other" : "kav31427");
}

// Makes the QApplication that widgets need and runs the slots. The .moc include below is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(OptionsDialogTest)
#include "options_dialog_test.moc"
