// The built-in definitions text: the file types the deep scan knows without a module of
// their own, loaded first as the source "BUILTIN". Written in the definition language; every
// pattern rests on the published signature of its format (magic numbers, header texts).
#include "backend/file_modules/generic/gfm.h"

namespace {

// Holds one long definition text as static, read-only data and hands it out through two accessors,
// one for its start and one for its length. Nothing is parsed here: the text becomes definitions
// only when a loader such as gfm_load_text reads it line by line. Each record opens with a Title:
// line, which also finishes the record before it, and the lines that follow fill in that record's
// output folder, name template, patterns and codes. There is no mutable state and no order of
// calls, so both accessors give the same answer at any time.
const char kText[] = R"GFM(Title: "Photoshop 3 EPS Image"
Folder: "Photoshop EPS"
ParentFolder: "Images"
NameTemplate: "PS3.eps"
StartPattern: @0 25 21 50 53 2D 41 64 6F 62 65 2D 33 @33 "Version 3"
CreatorType: "8BIM" "EPSF"
MaxFileSize: 50MB
MinCaptureSize: 2KB

Title: "Photoshop 6 EPS Image"
Folder: "Photoshop EPS"
ParentFolder: "Images"
NameTemplate: "PS6.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" @33 "Version 6"
CreatorType: "8BIM" "EPSF"

Title: "Photoshop 6 PCX Image"
Folder: "Photoshop PCX"
ParentFolder: "Images"
NameTemplate: "PS6.pcx"
StartPattern: @0 0A 05 01 08
CreatorType: "8BIM" "PCX "

Title: "Photoshop 6 Windows BMP Image"
Folder: "Photoshop BMP"
ParentFolder: "Images"
NameTemplate: "PS6.bmp"
StartPattern: @0 42 4D @6 00 00 00 00
CreatorType: "8BIM" "BMPf"

Title: "Photoshop 7 EPS Image"
Folder: "Photoshop EPS"
ParentFolder: "Images"
NameTemplate: "PS7.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" @33 "Version 7"
CreatorType: "8BIM" "EPSF"

Title: "Photoshop CS EPS Image"
Folder: "Photoshop EPS"
ParentFolder: "Images"
NameTemplate: "PSCS.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" @33 "Version 8"
CreatorType: "8BIM" "EPSF"

Title: "Adobe Illustrator 5.5 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 5.5.ai"
StartPattern: @0 "%!PS-Adobe-3.0 " 0D "%%Creator: Adobe Illustrator(TM) 5.5"
EndPattern: "%%EOF"
CreatorType: "ART5" "TEXT"

Title: "Adobe Illustrator 5 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 5.ai"
StartPattern: @0 "%!PS-Adobe-3.0 " 0D "%%Creator: Adobe Illustrator(TM) 5.0"
EndPattern: "%%EOF"
CreatorType: "ART5" "TEXT"

Title: "Adobe Illustrator 5 EPS Image"
Folder: "Illustrator EPS"
ParentFolder: "Images"
NameTemplate: "Illustrator 5.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: Adobe Illustrator(TM) 5"
EndPattern: "%%EOF"
CreatorType: "ART5" "EPSF"

Title: "Adobe Illustrator 6 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 6.ai"
StartPattern: @0 "%!PS-Adobe-3.0 " 0D "%%Creator: Adobe Illustrator(TM) 6"
EndPattern: "%%EOF"
CreatorType: "ART3" "TEXT"

Title: "Adobe Illustrator 6 EPS Image"
Folder: "Illustrator EPS"
ParentFolder: "Images"
NameTemplate: "Illustrator 6.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: Adobe Illustrator(TM) 6"
EndPattern: "%%EOF"
CreatorType: "ART3" "EPSF"

Title: "Adobe Illustrator 7 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 7.ai"
StartPattern: @0 "%!PS-Adobe-3.0 " 0D "%%Creator: Adobe Illustrator(TM) 7"
EndPattern: "%%EOF"
CreatorType: "ART3" "TEXT"

Title: "Adobe Illustrator 7 EPS Image"
Folder: "Illustrator EPS"
ParentFolder: "Images"
NameTemplate: "Illustrator 7.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: Adobe Illustrator(TM) 7"
EndPattern: "%%EOF"
CreatorType: "ART3" "EPSF"

Title: "Adobe Illustrator 8.0 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 8.ai"
StartPattern: @0 "%!PS-Adobe-3.0 " 0D "%%Creator: Adobe Illustrator(R) 8.0"
EndPattern: "%%EOF"
CreatorType: "ART5" "TEXT"

Title: "Adobe Illustrator 8.0 EPS"
Folder: "Illustrator EPS"
ParentFolder: "Images"
NameTemplate: "Illustrator 8.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: Adobe Illustrator(R) 8.0"
EndPattern: "%%EOF"
CreatorType: "ART5" "EPSF"

Title: "Adobe Illustrator 9-10 EPS Image"
Folder: "Illustrator EPS"
ParentFolder: "Images"
NameTemplate: "Illustrator 9-10.eps"
StartPattern: @0 "%!PS-Adobe-3.1 EPSF-3.0" 0D "%ADO_DSC_Encoding"
EndPattern: "%%EOF"
CreatorType: "ART5" "EPSF"

Title: "Adobe Illustrator 9 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 9.ai"
StartPattern: @0 25 50 44 46 2D 31 2E 33 0D @121 "Illustrator 9"
EndPattern: "\r%%EOF\r"
CreatorType: "ART5" "PDF "

Title: "Adobe Illustrator 10 Image"
Folder: "Illustrator"
ParentFolder: "Images"
NameTemplate: "Illustrator 10.ai"
StartPattern: @0 25 50 44 46 2D 31 2E 34 0D @121 "Illustrator 10"
EndPattern: "\r%%EOF\r"

Title: "FreeHand EPS Image"
Folder: "EPS"
ParentFolder: "Images"
NameTemplate: "FreeHand.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: FreeHand"
EndPattern: "%%EOF"
CreatorType: "FH10" "EPSF"

Title: "CaptureOne Raw"
Folder: "CaptureOne"
ParentFolder: "Images"
NameTemplate: "CaptureOne.cos"
StartPattern: @0 "PHASEONE" 00
CreatorType: "C1PR" "RAW "

Title: "MacDraft v3 - Drawings"
Folder: "MacDraft v3 - Drawings"
ParentFolder: "Images"
NameTemplate: "MacDraft3.dft"
StartPattern: @0 00 03 "MDFT" "DRWG"
CreatorType: "MDFT" "DRWG"

Title: "MacDraft v3 - picts"
Folder: "MacDraft v3 - picts"
ParentFolder: "Images"
NameTemplate: "MacDraft3pict.pct"
StartPattern: @0 00 03 "MDFT" "PICT"
CreatorType: "MDFT" "PICT"

Title: "MacDraft v5"
Folder: "MacDraft v5"
ParentFolder: "Images"
NameTemplate: "MacDraft5.dft"
StartPattern: @0 00 05 "MDFT" "DRWG"
CreatorType: "MDFT" "DRWG"

Title: "MacDraw Pro 1.5v2"
Folder: "MacDraw Pro 1.5v2"
ParentFolder: "Images"
NameTemplate: "MacDrawPro.pro"
StartPattern: @0 "dpro" 00 01 05 02
CreatorType: "dPro" "dDoc"

Title: "MacDraw"
Folder: "MacDraw"
ParentFolder: "Images"
NameTemplate: "MacDraw.drw"
StartPattern: @0 "DRWG" 00 00 00 "MD"
CreatorType: "MDRW" "DRWG"

Title: "MacPaint 2.0"
Folder: "MacPaint 2.0"
ParentFolder: "Images"
NameTemplate: "MacPaint.mac"
StartPattern: @0 00 00 00 02 #8 FF
CreatorType: "MPNT" "PNTG"

Title: "Print Shop"
Folder: "Print Shop"
ParentFolder: "Images"
NameTemplate: "PrintShop.psd"
StartPattern: @0 "PSDeluxe" 00 00
CreatorType: "PSDx" "PSDd"

Title: "PDF Files"
Folder: "PDF"
ParentFolder: "Documents"
NameTemplate: "PDF.pdf"
StartPattern: @0 "%PDF-1."
EndPattern: "%%EOF"
CreatorType: "CARO" "PDF "

Title: "Quicken 2000 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken2000.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q00"
CreatorType: "INTU" "BDAT"

Title: "Quicken 2001 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken2001.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q01"
CreatorType: "INTU" "BDAT"

Title: "Quicken 2002 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken2002.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q02"
CreatorType: "INTU" "BDAT"

Title: "Quicken 2004 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken2004.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q04"
CreatorType: "INTU" "BDAT"

Title: "Quicken 2005 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken2005.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q05"
CreatorType: "INTU" "BDAT"

Title: "Quicken 98 Data"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken98.qdf"
StartPattern: @0 "INTU" "QDF" @C "Q98"
CreatorType: "INTU" "BDAT"

Title: "Quicken"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken.qdt"
StartPattern: @0 "INTU" "QDT"
CreatorType: "INTU" "QDAT"

Title: "ClarisWorks 4 Database"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW4 Database.cwk"
StartPattern: @0 04 00 00 00 "BOBO" @C 00 03
CreatorType: "BOBO" "CWDB"

Title: "ClarisWorks 4 Spreadsheet"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW4 Spreadsheet.cwk"
StartPattern: @0 04 00 00 00 "BOBO" @C 00 02
CreatorType: "BOBO" "CWSS"

Title: "ClarisWorks 4 Word Document"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW4 Document.cwk"
StartPattern: @0 04 00 00 00 "BOBO" @C 00 01
CreatorType: "BOBO" "CWWP"

Title: "ClarisWorks 5 Database"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW5 Database.cwk"
StartPattern: @0 05 00 00 00 "BOBO" @C 00 03
CreatorType: "BOBO" "CWDB"

Title: "ClarisWorks 5 Database"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW5 Database2.cwk"
StartPattern: @0 05 00 00 00 "BOBO" @C 00 04
CreatorType: "BOBO" "CWD2"

Title: "ClarisWorks 5 Word Document"
Folder: "ClarisWorks"
ParentFolder: "Documents"
NameTemplate: "CW5 Document.cwk"
StartPattern: @0 05 00 00 00 "BOBO" @C 00 01
CreatorType: "BOBO" "CWWP"

Title: "AppleWorks 6 Database"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW6 Database.cwk"
StartPattern: @0 06 00 00 00 "BOBO" @C 00 03
CreatorType: "BOBO" "CWDB"

Title: "AppleWorks 6 SpreadSheet"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW6 Spreadsheet.cwk"
StartPattern: @0 06 00 00 00 "BOBO" @C 00 02
CreatorType: "BOBO" "CWSS"

Title: "AppleWorks 6 Word Document"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW6 Document.cwk"
StartPattern: @0 06 00 00 00 "BOBO" @C 00 01
CreatorType: "BOBO" "CWWP"

Title: "AppleWorks 6 Presentation"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW6 Presentation.cwk"
StartPattern: @0 06 00 00 00 "BOBO" @C 00 06
CreatorType: "BOBO" "CWPR"

Title: "Microsoft Excel 4 SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel 4.xls"
StartPattern: @0 09 04 06 00 00 00 10 00
CreatorType: "XCEL" "XLS4"

Title: "Microsoft Excel 5 SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel 5.xls"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 09 08 08 00 00 05 05 00
CreatorType: "XCEL" "XLS5"

Title: "Microsoft Excel 98 SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel 98.xls"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 09 08 10 00 00 06 05 00 x x CD 07
CreatorType: "XCEL" "XLS8"

Title: "Microsoft Office  2001 SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel 2001.xls"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 09 08 10 00 00 06 05 00 x x 18 08
CreatorType: "XCEL" "XLS8"

Title: "Microsoft Office 2004 SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel 2004.xls"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 09 08 10 00 00 06 05 00 x x D3 10
CreatorType: "XCEL" "XLS8"

Title: "Microsoft Office X SpreadSheet"
Folder: "Excel"
ParentFolder: "Documents"
NameTemplate: "Excel X.xls"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 09 08 10 00 00 06 05 00 x x 89 0A
CreatorType: "XCEL" "XLS8"

Title: "Microsoft Word 6 Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word 6.doc"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 DC A5 65 00
CreatorType: "MSWD" "W6BN"

Title: "Microsoft Word 98 Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word 98.doc"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 EC A5 C1 00 x x x x x 08
CreatorType: "MSWD" "W8BN"

Title: "Microsoft Word 2001 Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word 2001.doc"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 EC A5 C1 00 x x x x x 09
CreatorType: "MSWD" "W8BN"

Title: "Microsoft Word 2004 Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word 2004.doc"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 EC A5 C1 00 x x x x x 0B
CreatorType: "MSWD" "W8BN"

Title: "Microsoft Word X Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word X.doc"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 EC A5 C1 00 x x x x x 0A
CreatorType: "MSWD" "W8BN"

Title: "Microsoft Word 5 Document"
Folder: "Word Document"
ParentFolder: "Documents"
NameTemplate: "Word 5.doc"
StartPattern: @0 FE 37 00 23 00 00 00 00
CreatorType: "MSWD" "WDBN"

Title: "Microsoft Office X 2004 PowerPoint"
Folder: "PowerPoint"
ParentFolder: "Documents"
NameTemplate: "PowerPoint X.ppt"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 A0 46 1D F0
CreatorType: "PPT3" "SLD8"

Title: "Microsoft Office 2001 PowerPoint"
Folder: "PowerPoint"
ParentFolder: "Documents"
NameTemplate: "PowerPoint 2001.ppt"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 00 6E 1E F0
CreatorType: "PPT3" "SLD8"

Title: "Microsoft Office PowerPoint 4"
Folder: "PowerPoint"
ParentFolder: "Documents"
NameTemplate: "PowerPoint 4.ppt"
StartPattern: @0 D0 CF 11 E0 A1 B1 1A E1 @1E 09 00 @200 0F 00 E8 03
CreatorType: "PPT3" "SLD3"

Title: "Quark v3.3 Document"
Folder: "Quark"
ParentFolder: "Documents"
NameTemplate: "Quark 3.3.qxd"
StartPattern: @0 00 00 4D 4D 58 50 52 33 @8 "9"
CreatorType: "XPR3" "XDOC"

Title: "Quark v3.3 EPS Image"
Folder: "Quark EPS"
ParentFolder: "Documents"
NameTemplate: "Quark 3.3.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: QuarkXPress 3.3"
EndPattern: "%%EOF"
CreatorType: "XPR3" "EPSF"

Title: "Quark v4 Document"
Folder: "Quark"
ParentFolder: "Documents"
NameTemplate: "Quark 4.qxd"
StartPattern: @0 00 00 4D 4D 58 50 52 33 @8 "<"
CreatorType: "XPR3" "XDOC"

Title: "Quark v4 EPS Image"
Folder: "Quark EPS"
ParentFolder: "Documents"
NameTemplate: "Quark 4.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: QuarkXPress 4"
EndPattern: "%%EOF"
CreatorType: "XPR3" "EPSF"

Title: "Quark v5 Document"
Folder: "Quark"
ParentFolder: "Documents"
NameTemplate: "Quark 5.qxd"
StartPattern: @0 00 00 4D 4D 58 50 52 33 @8 "?"
CreatorType: "XPR3" "XDOC"

Title: "Quark v5 EPS Image"
Folder: "Quark EPS"
ParentFolder: "Documents"
NameTemplate: "Quark 5.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: QuarkXPress 5"
EndPattern: "%%EOF"
CreatorType: "XPR3" "EPSF"

Title: "Quark v6 Document"
Folder: "Quark"
ParentFolder: "Documents"
NameTemplate: "Quark 6.qxd"
StartPattern: @0 00 00 4D 4D 58 50 52 33 @8 "A"
CreatorType: "XPR3" "XDOC"

Title: "Quark v6 EPS Image"
Folder: "Quark EPS"
ParentFolder: "Documents"
NameTemplate: "Quark 6.eps"
StartPattern: @0 "%!PS-Adobe-3.0 EPSF-3.0" 0D "%%Creator: QuarkXPress 6"
EndPattern: "%%EOF"
CreatorType: "XPR3" "EPSF"

Title: "Quark v7 - Document"
Folder: "Quark"
ParentFolder: "Documents"
NameTemplate: "Quark 7.qxp"
StartPattern: @0 00 00 4D 4D 58 50 52 33 @8 "C"
CreatorType: "XPR3" "XPRJ"

Title: "PageMaker v4.2 Document"
Folder: "PageMaker"
ParentFolder: "Documents"
NameTemplate: "PageMaker 4.2.pm4"
StartPattern: @0 00 00 00 "ALD4"
CreatorType: "ALD4" "ALB4"

Title: "PageMaker v5 Document"
Folder: "PageMaker"
ParentFolder: "Documents"
NameTemplate: "PageMaker 5.pm5"
StartPattern: @0 00 00 00 "ALD5"
CreatorType: "ALD5" "ALB5"

Title: "PageMaker v6 Document"
Folder: "PageMaker"
ParentFolder: "Documents"
NameTemplate: "PageMaker 6.pm6"
StartPattern: @0 00 00 00 "ALD6"
CreatorType: "ALD6" "ALB6"

Title: "QuickBooks v4-6 Document"
Folder: "QuickBooks"
ParentFolder: "Documents"
NameTemplate: "QuickBooks.qbb"
StartPattern: @0 "MAUI" 00 00 00
CreatorType: "MAUI" "MAUD"

Title: "InDesign v1 Document"
Folder: "InDesign"
ParentFolder: "Documents"
NameTemplate: "InDesign 1.indd"
StartPattern: @0 06 06 ED F5 D8 1D 46 E5 BD 31 EF E7 FE 74 B7 1D @10 "DOCUMENT"
CreatorType: "InDn" "InDd"

Title: "FreeHand v04 Document"
Folder: "FreeHand"
ParentFolder: "Documents"
NameTemplate: "FreeHand 04.fh"
StartPattern: @0 "AGD" @3 "04" 00 "FreeHand"
CreatorType: "FH4 " "AGD4"

Title: "FreeHand v07 Document"
Folder: "FreeHand"
ParentFolder: "Documents"
NameTemplate: "FreeHand 07.fh"
StartPattern: @0 "AGD" @3 "07" 00 "FreeHand"
CreatorType: "FH7 " "AGD7"

Title: "FreeHand v08 Document"
Folder: "FreeHand"
ParentFolder: "Documents"
NameTemplate: "FreeHand 08.fh"
StartPattern: @0 "AGD" @3 "08" 00 "FreeHand"
CreatorType: "FH8 " "AGD8"

Title: "FreeHand v09 Document"
Folder: "FreeHand"
ParentFolder: "Documents"
NameTemplate: "FreeHand 09.fh"
StartPattern: @0 "AGD" @3 "09" 00 "FreeHand"
CreatorType: "FH9 " "AGD9"

Title: "FreeHand v10 Document"
Folder: "FreeHand"
ParentFolder: "Documents"
NameTemplate: "FreeHand 10.fh"
StartPattern: @0 "AGD" @3 "10" 00 "FreeHand"
CreatorType: "FH10" "AGD0"

Title: "FileMaker Pro 7"
Folder: "FileMaker Pro"
ParentFolder: "Documents"
NameTemplate: "FileMaker 7.fp7"
StartPattern: @0 00 01 00 00 00 02 00 01 00 05 00 02 00 02 C0 "HBAM7"
CreatorType: "FMP7" "FMP7"

Title: "FileMaker Pro 3-6"
Folder: "FileMaker Pro"
ParentFolder: "Documents"
NameTemplate: "FileMaker 3-6.fp5"
StartPattern: @0 00 01 00 00 00 02 00 01 00 05 00 02 00 02 C0 @F "HBAM" 00
CreatorType: "FMP3" "FMP3"

Title: "FileMaker Pro 2"
Folder: "FileMaker Pro"
ParentFolder: "Documents"
NameTemplate: "FileMaker 2.fm"
StartPattern: @0 00 01 00 00 00 02 00 01 00 05 00 02 00 02 C0 @F "FMP2"
CreatorType: "FMPR" "FMPR"

Title: "NovaMind Files"
Folder: "NovaMind"
ParentFolder: "Documents"
NameTemplate: "NovaMind.nm"
StartPattern: @0 "NovaMind" 00 01
CreatorType: "NOVA" "NMDC"

Title: "Sibelius Files"
Folder: "Sibelius"
ParentFolder: "Documents"
NameTemplate: "Sibelius.sib"
StartPattern: @0 0F "SIBELIUS"
CreatorType: "SIBE" "SIBE"

Title: "RagTime Files"
Folder: "RagTime"
ParentFolder: "Documents"
NameTemplate: "RagTime.rtd"
StartPattern: @0 "RagTime" 00 "DOC5"
CreatorType: "R#+A" "RTd1"

Title: "Adobe GoLive"
Folder: "Adobe GoLive sites"
ParentFolder: "Documents"
NameTemplate: "GoLive.site"
StartPattern: @0 "GoMk" 00 "Site"
CreatorType: "GoMk" "GoSt"

Title: "AutoCAD 5"
Folder: "AutoCAD 5"
ParentFolder: "Documents"
NameTemplate: "AutoCAD5.dwg"
StartPattern: @0 "AC1009" 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCAD 8"
Folder: "AutoCAD 8"
ParentFolder: "Documents"
NameTemplate: "AutoCAD8.dwg"
StartPattern: @0 "AC1012" 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCAD G"
Folder: "AutoCAD Generic"
ParentFolder: "Documents"
NameTemplate: "AutoCADG.dwg"
StartPattern: @0 "AC1015" 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCAD 2010"
Folder: "AutoCAD 2010"
ParentFolder: "Documents"
NameTemplate: "AutoCAD2010.dwg"
StartPattern: @0 "AC1024" 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCADD5"
Folder: "AutoCADD5"
ParentFolder: "Documents"
NameTemplate: "AutoCADD5.dwg"
StartPattern: @0 "AC1014" 00 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCADD8"
Folder: "AutoCADD8"
ParentFolder: "Documents"
NameTemplate: "AutoCADD8.dwg"
StartPattern: @0 "AC1018" 00 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCADDG"
Folder: "AutoCADDG"
ParentFolder: "Documents"
NameTemplate: "AutoCADDG.dwg"
StartPattern: @0 "AC1021" 00 00 00 00 00 00
CreatorType: "ACAD" "DWG "

Title: "AutoCADBD5"
Folder: "AutoCADBD5"
ParentFolder: "Documents"
NameTemplate: "AutoCADBD5.dwg"
StartPattern: @0 "AC1014" 00 00 00 00 00 01
CreatorType: "ACAD" "DWGB"

Title: "AutoCADBD8"
Folder: "AutoCADBD8"
ParentFolder: "Documents"
NameTemplate: "AutoCADBD8.dwg"
StartPattern: @0 "AC1018" 00 00 00 00 00 01
CreatorType: "ACAD" "DWGB"

Title: "AutoCADBDG"
Folder: "AutoCADBDG"
ParentFolder: "Documents"
NameTemplate: "AutoCADBDG.dwg"
StartPattern: @0 "AC1021" 00 00 00 00 00 01
CreatorType: "ACAD" "DWGB"

Title: "VectorWorks 10"
Folder: "VectorWorks 10"
ParentFolder: "Documents"
NameTemplate: "VectorWorks 10.mcd"
StartPattern: @0 "MCD" 0A 00 00
CreatorType: "CDP3" "CDD7"

Title: "VectorWorks 11"
Folder: "VectorWorks 11"
ParentFolder: "Documents"
NameTemplate: "VectorWorks 11.mcd"
StartPattern: @0 "MCD" 0B 00 00
CreatorType: "CDP3" "CDD8"

Title: "VectorWorks Generic"
Folder: "VectorWorks Generic"
ParentFolder: "Documents"
NameTemplate: "VectorWorks.mcd"
StartPattern: @0 "MCD" 00 00 00
CreatorType: "CDP3" "CDDG"

Title: "FormZ v4"
Folder: "Formz v4"
ParentFolder: "Documents"
NameTemplate: "FormZ4.fmz"
StartPattern: @0 "FORM" @8 "FMZ4"
CreatorType: "FZ40" "FZ4D"

Title: "FinalDraft v4"
Folder: "FinalDraft"
ParentFolder: "Documents"
NameTemplate: "FinalDraft4.fdr"
StartPattern: @0 "FDRW" 00 04
CreatorType: "FDRW" "FDRD"

Title: "FinalDraft v6-7"
Folder: "FinalDraft"
ParentFolder: "Documents"
NameTemplate: "FinalDraft6.fdr"
StartPattern: @0 "FDRW" 00 06
CreatorType: "FDRW" "FDR6"

Title: "HyperCard"
Folder: "HyperCard"
ParentFolder: "Documents"
NameTemplate: "HyperCard.stak"
StartPattern: @4 "STAK" @10 00 00
CreatorType: "WILD" "STAK"

Title: "Carrera Pro 4"
Folder: "Carrera Pro 4"
ParentFolder: "Documents"
NameTemplate: "Carrara.car"
StartPattern: @0 "RAY DREAM"
CreatorType: "RDS4" "RDSc"

Title: "4D Database"
Folder: "4D Database"
ParentFolder: "Documents"
NameTemplate: "4D.4DB"
StartPattern: @0 "4DBF" 00
CreatorType: "4D03" "BAS4"

Title: "iCal"
Folder: "iCal"
ParentFolder: "Documents"
NameTemplate: "iCal.ics"
StartPattern: @0 "BEGIN:VCALENDAR"
EndPattern: "END:VCALENDAR"
CreatorType: "wrbt" "iCal"

Title: "Word Perfect"
Folder: "Word Perfect"
ParentFolder: "Documents"
NameTemplate: "WordPerfect.wpd"
StartPattern: @0 FF "WPC" @8 01 0A
CreatorType: "WPC2" ".WP5"

Title: "Quicken"
Folder: "Quicken"
ParentFolder: "Documents"
NameTemplate: "Quicken.qif"
StartPattern: @0 "!Type:"
CreatorType: "INTU" "TEXT"

Title: "NUTD v3"
Folder: "NUTD v3"
ParentFolder: "Documents"
NameTemplate: "NowUpToDate3.nud"
StartPattern: @0 "NUTD" 00 03
CreatorType: "NUTD" "NUD3"

Title: "Now UTD 4.5-5 Calendar"
Folder: "Now UTD Calendar"
ParentFolder: "Documents"
NameTemplate: "NowUpToDate.nud"
StartPattern: @0 "NUTD" 00 05
CreatorType: "NUTD" "NUDC"

Title: "Now Contact 3"
Folder: "Now Contact 3"
ParentFolder: "Documents"
NameTemplate: "NowContact.ncf"
StartPattern: @0 "NWCT" 00 03
CreatorType: "NWCT" "NCDB"

Title: "QuickBooks 2005"
Folder: "QuickBooks 2005"
ParentFolder: "Documents"
NameTemplate: "QuickBooks2005.qbw"
StartPattern: @60 "MAUI" 00 00 00 @4 00 00 00
CreatorType: "MAUI" "QBW "

Title: "AOL Filing Cabinet"
Folder: "AOL Filing Cabinet"
ParentFolder: "Documents"
NameTemplate: "AOL.pfc"
StartPattern: @0 "AOLVM100"
CreatorType: "AOp3" "PFC "

Title: "Reunion-8"
Folder: "Reunion-8"
ParentFolder: "Documents"
NameTemplate: "Reunion8.familyfile"
StartPattern: @0 "REUN" 00 08 "FAM"
CreatorType: "Reu8" "REUF"

Title: "Reunion-8 Chart"
Folder: "Reunion-8 Chart"
ParentFolder: "Documents"
NameTemplate: "Reunion8.chart"
StartPattern: @0 "REUN" 00 08 "CHT"
CreatorType: "Reu8" "REUC"

Title: "Lotus Notes Archive"
Folder: "Lotus Notes Archive"
ParentFolder: "Documents"
NameTemplate: "LotusNotes.nsf"
StartPattern: @0 1A 00 00 04 00 00
CreatorType: "NOTS" "NSF "

Title: "TimeCard v2.5"
Folder: "TimeCard v2.5"
ParentFolder: "Documents"
NameTemplate: "TimeCard.tcd"
StartPattern: @0 "TCRD" 02 05
CreatorType: "TCRD" "TCDB"

Title: "PowerSchool Database"
Folder: "PowerSchool Database"
ParentFolder: "Documents"
NameTemplate: "PowerSchool.psdb"
StartPattern: @0 "PSDB" 00 01
CreatorType: "PSCH" "PSDB"

Title: "Excel 2.2 worksheet"
Folder: "Excel 2.2 worksheet"
ParentFolder: "Documents"
NameTemplate: "Excel22.xls"
StartPattern: @0 09 00 04 00 02 00 10 00
CreatorType: "XCEL" "XLS "

Title: "Excel 2.2 chart"
Folder: "Excel 2.2 chart"
ParentFolder: "Documents"
NameTemplate: "Excel22.xlc"
StartPattern: @0 09 00 04 00 02 00 20 00
CreatorType: "XCEL" "XLC "

Title: "Excel 2.2 document"
Folder: "Excel 2.2 document"
ParentFolder: "Documents"
NameTemplate: "Excel22.xlm"
StartPattern: @0 09 00 04 00 02 00 40 00
CreatorType: "XCEL" "XLM "

Title: "Word v1-5x"
Folder: "Word v1-5x"
ParentFolder: "Documents"
NameTemplate: "Word.doc"
StartPattern: @0 31 BE 00 00 00 AB 00 00
CreatorType: "MSWD" "WDBN"

Title: "Quicken 5"
Folder: "Quicken 5"
ParentFolder: "Documents"
NameTemplate: "Quicken5.qdf"
StartPattern: @0 "INTU" "QFN5"
CreatorType: "INTU" "QDF5"

Title: "Stickies"
Folder: "Stickies1"
ParentFolder: "Documents"
NameTemplate: "Stickies.stk"
StartPattern: @0 "STCK" 00 01
CreatorType: "notz" "STCK"

Title: "Stickies"
Folder: "Stickies2"
ParentFolder: "Documents"
NameTemplate: "Stickies.stk"
StartPattern: @0 "STCK" 00 02
CreatorType: "notz" "STCK"

Title: "Virtual PC7"
Folder: "Virtual PC7"
ParentFolder: "Documents"
NameTemplate: "VirtualPC.vhd"
StartPattern: @0 "conectix" 00 00 00 02 00 01 00 00
CreatorType: "VPC7" "VDsk"

Title: "EndNote v7 Library"
Folder: "EndNote v7 Library"
ParentFolder: "Documents"
NameTemplate: "EndNote7.enl"
StartPattern: @0 "RSC " 00 07
CreatorType: "ENDN" "ENDL"

Title: "EndNote v8"
Folder: "EndNote v8"
ParentFolder: "Documents"
NameTemplate: "EndNote8.enl"
StartPattern: @0 "RSC " 00 08
CreatorType: "ENDN" "ENDL"

Title: "MacTracv6"
Folder: "MacTracv6"
ParentFolder: "Documents"
NameTemplate: "MacTrac.mtr"
StartPattern: @0 "MTRC" 00 06
CreatorType: "MTRC" "MTDB"

Title: "SPSS_SAV"
Folder: "SPSS_SAV"
ParentFolder: "Documents"
NameTemplate: "SPSS.sav"
StartPattern: @0 "$FL2@(#) "
CreatorType: "SPSS" "SAV "

Title: "AIM"
Folder: "AIM Chat"
ParentFolder: "Documents"
NameTemplate: "AIMChat.html"
StartPattern: @0 "<HTML><BODY BGCOLOR=\"#ffffff\"><B>AIM Chat"
CreatorType: "AOi3" "TEXT"

Title: "AIM"
Folder: "AIM Instant Messages"
ParentFolder: "Documents"
NameTemplate: "AIMIM.html"
StartPattern: @0 "<HTML><BODY BGCOLOR=\"#ffffff\"><B>Instant Message"
CreatorType: "AOi3" "TEXT"

Title: "MacInTax 94"
Folder: "MacInTax"
ParentFolder: "Documents"
NameTemplate: "MacInTax94.tax"
StartPattern: @0 "MITX" 00 5E
CreatorType: "MITX" "TX94"

Title: "TurboTax2000"
Folder: "TurboTax"
ParentFolder: "Documents"
NameTemplate: "TurboTax2000.tax"
StartPattern: @0 "TurboTax" 00 "00"
CreatorType: "TTAX" "TX00"

Title: "TurboTax2001"
Folder: "TurboTax"
ParentFolder: "Documents"
NameTemplate: "TurboTax2001.tax"
StartPattern: @0 "TurboTax" 00 "01"
CreatorType: "TTAX" "TX01"

Title: "TurboTax2002"
Folder: "TurboTax"
ParentFolder: "Documents"
NameTemplate: "TurboTax2002.tax"
StartPattern: @0 "TurboTax" 00 "02"
CreatorType: "TTAX" "TX02"

Title: "TurboTax2003"
Folder: "TurboTax"
ParentFolder: "Documents"
NameTemplate: "TurboTax2003.tax"
StartPattern: @0 "TurboTax" 00 "03"
CreatorType: "TTAX" "TX03"

Title: "TurboTax2004_2005"
Folder: "TurboTax"
ParentFolder: "Documents"
NameTemplate: "TurboTax2004_2005.tax"
StartPattern: @0 "TurboTax" 00 "04"
CreatorType: "TTAX" "TX04"

Title: "Mozilla Bookmarks"
Folder: "Mozilla"
ParentFolder: "Documents"
NameTemplate: "bookmarks.html"
StartPattern: @0 "<!DOCTYPE NETSCAPE-Bookmark-file-1>"
EndPattern: "</DL><p>"
CreatorType: "MOSS" "HTML"

Title: "StatView DOBJ"
Folder: "StatView"
ParentFolder: "Documents"
NameTemplate: "StatView.svd"
StartPattern: @0 "DOBJ" 00 00
CreatorType: "STAT" "DOBJ"

Title: "StatView STFF"
Folder: "StatView"
ParentFolder: "Documents"
NameTemplate: "StatView.svs"
StartPattern: @0 "STFF" 00 00
CreatorType: "STAT" "STFF"

Title: "AppleWorks 6 Misc"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW6 Misc.cwk"
StartPattern: @0 06 00 00 00 "BOBO" @C 00 05
CreatorType: "BOBO" "CWGR"

Title: "AppleWorks 5 Generic"
Folder: "AppleWorks"
ParentFolder: "Documents"
NameTemplate: "AW5 Generic.cwk"
StartPattern: @0 05 00 00 00 "BOBO" @C 00 02
CreatorType: "BOBO" "CWSS"

Title: "EntoruageVCard"
Folder: "EntourageVCard"
ParentFolder: "Documents"
NameTemplate: "Entourage.vcf"
StartPattern: @0 "BEGIN:VCARD" 0D 0A "VERSION:"
EndPattern: "END:VCARD"
CreatorType: "OPIM" "vCrd"

Title: "Easy Grade Pro3.6"
Folder: "Easy Grade Pro"
ParentFolder: "Documents"
NameTemplate: "EasyGradePro.egp"
StartPattern: @0 "EGPf" 03 06
CreatorType: "EGP3" "EGPf"

Title: "MacinTax95-99"
Folder: "MacInTax"
ParentFolder: "Documents"
NameTemplate: "MacInTax.tax"
StartPattern: @0 "MITX" 00 5F
CreatorType: "MITX" "TX95"

Title: "Mozilla Address Book"
Folder: "Mozilla"
ParentFolder: "Documents"
NameTemplate: "abook.mab"
StartPattern: @0 "// <!-- <mdb:mork:z v=\"1.4\"/> -->"
CreatorType: "MOSS" "TEXT"

Title: "Chem Draw"
Folder: "Chem Draw"
ParentFolder: "Documents"
NameTemplate: "ChemDraw.cdx"
StartPattern: @0 "VjCD0100" 04 03 02 01
CreatorType: "CDrw" "CDXf"

Title: "Chem Draw-v7"
Folder: "Chem Draw"
ParentFolder: "Documents"
NameTemplate: "ChemDraw7.chm"
StartPattern: @0 "ChemDraw 7" 00
CreatorType: "CDrw" "CDD7"

Title: "Pro Tools Session Files"
Folder: "Pro Tools"
ParentFolder: "Audio"
NameTemplate: "ProTools.pts"
StartPattern: @0 03 "00010111"
CreatorType: "PTul" "SESS"

 ;Note: 

Title: "FLAC Audio File"
Folder: "FLAC"
ParentFolder: "Audio"
NameTemplate: "FLAC.flac"
StartPattern: @0 "fLaC" @5 00 00 22
CreatorType: "flac" "FLAC"

Title: "iTunes Music Library"
Folder: "iTunes Library"
ParentFolder: "Audio"
NameTemplate: "iTunes Library.itl"
StartPattern: @0 "hdfm" @10 "iTunes"
CreatorType: "hook" "Libr"

Title: "Finale 1998 - ver 3.5"
Folder: "Finale 1998 - 3.5"
ParentFolder: "Audio"
NameTemplate: "Finale 3.5.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "3.5" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 1998 - ver 3.7"
Folder: "Finale 1998 - 3.7"
ParentFolder: "Audio"
NameTemplate: "Finale 3.7.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "3.7" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2000"
Folder: "Finale 2000"
ParentFolder: "Audio"
NameTemplate: "Finale 2000.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2000" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2001"
Folder: "Finale 2001"
ParentFolder: "Audio"
NameTemplate: "Finale 2001.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2001" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2002"
Folder: "Finale 2002"
ParentFolder: "Audio"
NameTemplate: "Finale 2002.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2002" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2003"
Folder: "Finale 2003"
ParentFolder: "Audio"
NameTemplate: "Finale 2003.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2003" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2004"
Folder: "Finale 2004"
ParentFolder: "Audio"
NameTemplate: "Finale 2004.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2004" 00
CreatorType: "FIN3" "FINf"

Title: "Finale 2005"
Folder: "Finale 2005"
ParentFolder: "Audio"
NameTemplate: "Finale 2005.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2005" 00
CreatorType: "FIN3" "FINf"

Title: "Maya"
Folder: "Maya"
ParentFolder: "Audio"
NameTemplate: "Maya.mb"
StartPattern: @0 "FOR4" @8 "Maya"
CreatorType: "MAYA" "MAYB"

Title: "ProTools"
Folder: "ProTools"
ParentFolder: "Audio"
NameTemplate: "ProTools.ptf"
StartPattern: @0 03 "00100111"
CreatorType: "PTul" "PTF "

Title: "Apple Logic Pro"
Folder: "Apple Logic"
ParentFolder: "Audio"
NameTemplate: "Logic.lso"
StartPattern: @0 "LSO" 00 "LOGC"
CreatorType: "EMAG" "SONG"

Title: "Logic v7"
Folder: "Logic 7"
ParentFolder: "Audio"
NameTemplate: "Logic7.lso"
StartPattern: @0 "LSO" 07 "LOGC"
CreatorType: "EMAG" "SON7"

Title: "Logic v8 Data File v1"
Folder: "Logic 8"
ParentFolder: "Audio"
NameTemplate: "Logic8 Data1.logic"
StartPattern: @0 "LgcD" 08 01
CreatorType: "EMAG" "LGD1"

Title: "Logic v8 Data File v2"
Folder: "Logic 8"
ParentFolder: "Audio"
NameTemplate: "Logic8 Data2.logic"
StartPattern: @0 "LgcD" 08 02
CreatorType: "EMAG" "LGD2"

Title: "Logic v8 DisplayState"
Folder: "Logic 8"
ParentFolder: "Audio"
NameTemplate: "Logic8 DisplayState.plist"
StartPattern: @0 "bplist00" @8 "LgDS"
CreatorType: "EMAG" "LGDS"

Title: "ReasonRefill"
Folder: "ReasonRefill"
ParentFolder: "Audio"
NameTemplate: "Refill.rfl"
StartPattern: @0 "CAT " @8 "REFL"
CreatorType: "Rsn2" "Rfl "

Title: "ReasonSongs"
Folder: "ReasonSongs"
ParentFolder: "Audio"
NameTemplate: "Song.rns"
StartPattern: @0 "CAT " @8 "RSNS"
CreatorType: "Rsn2" "Rsn "

Title: "ReasonPublished"
Folder: "ReasonPublished"
ParentFolder: "Audio"
NameTemplate: "Published.rps"
StartPattern: @0 "CAT " @8 "RSNP"
CreatorType: "Rsn2" "Rps "

Title: "ReasonRecycle2"
Folder: "ReasonRecycle2"
ParentFolder: "Audio"
NameTemplate: "Recycle.rx2"
StartPattern: @0 "CAT " @8 "REX2"
CreatorType: "Rcy2" "RX2 "

Title: "Finale 2006"
Folder: "Finale"
ParentFolder: "Audio"
NameTemplate: "Finale2006.mus"
StartPattern: @0 "ENIGMA BINARY FILE" 00 @20 "2006" 00
CreatorType: "FIN3" "FINf"

Title: "Cubase"
Folder: "Cubase 5.1"
ParentFolder: "Audio"
NameTemplate: "Cubase.cpr"
StartPattern: @0 "RIFF" @8 "NUNDROOT"
CreatorType: "Cubs" "Arng"

Title: "Digital Performer v5"
Folder: "Digital Performer Project"
ParentFolder: "Audio"
NameTemplate: "DigitalPerformer.dp"
StartPattern: @0 "MOTU" 00 05 "DPPJ"
CreatorType: "MOUP" "PERF"

Title: "DSS"
Folder: "DSS"
ParentFolder: "Audio"
NameTemplate: "Dictation.dss"
StartPattern: @0 02 "dss" 01
CreatorType: "DSSP" "DSS "

Title: "DS2"
Folder: "DS2"
ParentFolder: "Audio"
NameTemplate: "Dictation.ds2"
StartPattern: @0 03 "ds2"
CreatorType: "DSSP" "DS2 "

Title: "MIDI"
Folder: "MIDI"
ParentFolder: "Audio"
NameTemplate: "MIDI.mid"
StartPattern: @0 "MThd" 00 00 00 06
CreatorType: "TVOD" "Midi"

Title: "Outlook Express 4.5 Contacts"
Folder: "Outlook Express 4.5"
ParentFolder: "Mail"
NameTemplate: "Contacts"
StartPattern: @0 "OEAB" 00 04 05
CreatorType: "MSNM" "OEAB"

Title: "Outlook Express 4.5 Mail"
Folder: "Outlook Express 4.5"
ParentFolder: "Mail"
NameTemplate: "Mail"
StartPattern: @0 "OEMB" 00 04 05
CreatorType: "MSNM" "OEMB"

Title: "Outlook Express 5.02 Database"
Folder: "Outlook Express"
ParentFolder: "Mail"
NameTemplate: "Database"
StartPattern: @0 CF AD 12 FE C6 FD 74 6F 66 E3 D1 11
CreatorType: "MSNM" "OEDB"

Title: "Outlook Express 5.02 Messages"
Folder: "Outlook Express"
ParentFolder: "Mail"
NameTemplate: "Messages"
StartPattern: @0 CF AD 12 FE C5 FD 74 6F 66 E3 D1 11
CreatorType: "MSNM" "OEMS"

Title: "AppleMail Mbox"
Folder: "AppleMail"
ParentFolder: "Mail"
NameTemplate: "mbox"
StartPattern: @0 "From "
CreatorType: "emal" "TEXT"

Title: "Eudora 5 Nicknames"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "Nicknames"
StartPattern: @0 "alias "
CreatorType: "CSOm" "TEXT"

Title: "Eudora 5 Settings"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "Settings"
StartPattern: @0 "[Settings]"
CreatorType: "CSOm" "PREF"

Title: "Eudora 5 Inbox"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "In"
StartPattern: @0 46 72 6F 6D 20 3F
CreatorType: "CSOm" "TEXT"

Title: "Eudora 5 Outbox"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "Out"
StartPattern: @0 46 72 6F 6D 20 3F
CreatorType: "CSOm" "TEXT"

Title: "Eudora 5 Junk"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "Junk"
StartPattern: @0 "X-Eudora-Junk:"
CreatorType: "CSOm" "TEXT"

Title: "Eudora 5 Trash"
Folder: "Eudora 5"
ParentFolder: "Mail"
NameTemplate: "Trash"
StartPattern: @0 "X-Eudora-Trash:"
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6 Settings"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Settings"
StartPattern: @0 "[Settings]" 0D 0A "Version=6"
CreatorType: "CSOm" "PREF"

Title: "Eudora 6 Eudora Nicknames"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Eudora Nicknames"
StartPattern: @0 "<x-eudora-nicknames>"
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6 Personal Nicknames"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Personal Nicknames"
StartPattern: @0 "<x-eudora-personal>"
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6 Inbox"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "In"
StartPattern: @0 46 72 6F 6D 20 3F
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6 Junk"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Junk"
StartPattern: @0 46 72 6F 6D 20 3F
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6.1 Outbox"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Out"
StartPattern: @0 46 72 6F 6D 20 3F
CreatorType: "CSOm" "TEXT"

Title: "Eudora 6.1 Trash"
Folder: "Eudora"
ParentFolder: "Mail"
NameTemplate: "Trash"
StartPattern: @0 "X-Eudora-Trash-6:"
CreatorType: "CSOm" "TEXT"

Title: "Retrospect v5 Document"
Folder: "Backup"
ParentFolder: "Archives"
NameTemplate: "Retrospect5.rbf"
StartPattern: @0 "Retrospect" 00 05
CreatorType: "Rtsp" "RBF5"

Title: "Retrospect v6 Document"
Folder: "Backup"
ParentFolder: "Archives"
NameTemplate: "Retrospect6.rbf"
StartPattern: @0 "Retrospect" 00 06
CreatorType: "Rtsp" "RBF6"

Title: "Final Cut Project"
Folder: "FC Project"
ParentFolder: "Movies"
NameTemplate: "FinalCut.fcp"
StartPattern: @0 "KeyGrip" 00
CreatorType: "KeyG" "FCPF"

Title: "iMovie Project"
Folder: "iMovie"
ParentFolder: "Movies"
NameTemplate: "iMovie2.imovie"
StartPattern: @0 "iMovie 2.0"
CreatorType: "hscd" "sPro"

Title: "iMovie Project"
Folder: "iMovie"
ParentFolder: "Movies"
NameTemplate: "iMovie3.imovie"
StartPattern: @0 "iMovie 3.0"
CreatorType: "hscd" "sPrj"

Title: "Flash Movie (FWS 2)"
Folder: "Flash"
ParentFolder: "Movies"
NameTemplate: "Flash2.swf"
StartPattern: @0 46 57 53 02
CreatorType: "SWF2" "SWFL"

Title: "Flash Movie (FWS)"
Folder: "Flash"
ParentFolder: "Movies"
NameTemplate: "Flash.swf"
StartPattern: @0 46 57 53 06
CreatorType: "SWF2" "SWFL"

Title: "Flash Movie (CWS)"
Folder: "Flash"
ParentFolder: "Movies"
NameTemplate: "FlashCompressed.swf"
StartPattern: @0 43 57 53 @8 78
CreatorType: "SWF2" "SWFL"

Title: "Cinema 4D"
Folder: "Cinema 4D"
ParentFolder: "Movies"
NameTemplate: "Cinema4D.c4d"
StartPattern: @0 "XC4DC4D6"
CreatorType: "C4D1" "C4D6"

Title: "After Effects 6.5"
Folder: "After Effects"
ParentFolder: "Movies"
NameTemplate: "AfterEffects.aep"
StartPattern: @0 "RIFX" @8 "Egg!"
CreatorType: "FXTC" "EggP"

Title: "PAR"
Folder: "PAR"
ParentFolder: "Movies"
NameTemplate: "Recovery.par2"
StartPattern: @0 "PAR2" 00 "PKT"

Title: "WMV"
Folder: "WMV"
ParentFolder: "Movies"
NameTemplate: "Movie.wmv"
StartPattern: @0 30 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C

Title: "MPG"
Folder: "MPG"
ParentFolder: "Movies"
NameTemplate: "Movie.mpg"
StartPattern: @0 00 00 01 BA x x x x x x x x x x 00 00 01 BB

Title: "Doom 3 Saved Game File"
Folder: "Doom"
ParentFolder: "Misc"
NameTemplate: "Doom3.save"
StartPattern: @0 "DOOM 3 SAVEGAME"

Title: "Doom 3 Saved Game Image"
Folder: "Doom"
ParentFolder: "Misc"
NameTemplate: "Doom3.tga"
StartPattern: @0 00 00 02 00 00 00 00 00 00 00 00 00 00 01 @E C0 00 20 00

Title: "Perl_CGI Code"
Folder: "Perl_CGI Code"
ParentFolder: "Text"
NameTemplate: "Perl.cgi"
StartPattern: @0 "#!/usr/bin/perl"

Title: "PHP"
Folder: "PHP"
ParentFolder: "Text"
NameTemplate: "PHP.php"
StartPattern: @0 "<?php"

Title: "AppleScript"
Folder: "AppleScript"
ParentFolder: "Scripts"
NameTemplate: "AppleScript.scpt"
StartPattern: @0 "FasdUAS "
CreatorType: "ToyS" "osas"

)GFM";

}  // namespace

// Returns the array itself, not a copy: it has static storage, so the pointer stays valid for the
// whole run and must be neither freed nor written through. The literal ends with a zero byte, so
// the result also works as the plain C string that gfm_load_text takes, which has no length
// parameter.
const char* gfm_builtin_text() { return kText; }
// The length in bytes without the closing zero, worked out at compile time: for a literal "abc",
// sizeof gives 4 and the result is 3. This works only because kText is declared as an array; were
// it a pointer, sizeof would give the size of the pointer, whatever the text. It follows every
// edit of the text by itself, with no count to keep in step.
size_t gfm_builtin_text_size() { return sizeof kText - 1; }
