#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "wordkit/wordkit_export.h"

// Turns a text into word stems (English or Russian, chosen once per text) and
// tells whether two texts are alike by the share of stems they have in common.
//
// The declaration is shared by every program that uses the class: kv_server
// creates objects itself and calls into libwordkit1.so, kv_scanner builds the
// same source in. Keep the field order: three texts, then two text lists.
//
// One object serves one thread at a time; different objects may stem in
// different threads at once.
class WORDKIT_EXPORT Stemmer
{
public:
    Stemmer();
    explicit Stemmer(QString text);

    // Stems text and remembers it in hashTitles; the reference for executeAnalysis.
    void init(QString text);
    // Stems text; returns the stem of its last word (see delStopAndStem).
    QString stem(QString text);
    // Whether text is alike to the text given last to init, stem or the constructor.
    bool executeAnalysis(QString text);
    bool compareStrings(QList<QString> a, QList<QString> b);

    // "rus" when the lower-cased text holds one of а е и о у э ю я, else "eng".
    QString lang(QString text);
    void chooseLang(QString text);
    void delStopAndStem(QString text);
    bool findStopWord(QString word);

    // Stem `word` in place.
    void stemEng();
    void stemRus();

    // The parts of the English stemmer; they work on word[0..end] and stemEnd.
    bool consonant(int i);
    int m();
    bool vowelinstem();
    bool doublec(int i);
    bool cvc(int i);
    bool ends(QString s);
    void setto(QString s);
    void r(QString s);
    void step1();
    void step2();
    void step3();
    void step4();
    void step5();
    void step6();

    QString word;
    QString text;
    QString language;
    QList<QString> stems;
    QList<QString> refStems;
    bool sameLang;
    bool first;
    int end;
    int stemEnd;

    // 91 Russian words followed by 539 English words, all lower-case.
    static QString stopWordsArr[630];
    // Text given to init -> its stems. Holds the most recent titles only (see init).
    static QHash<QString, QList<QString>> hashTitles;
};
