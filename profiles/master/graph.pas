unit Charts;

interface

uses Graph, Crt, Dos;

const
  MaxPoints = 200;
  AxisColor = LightGray;

type
  TPoint = record
    X, Y: Integer;
  end;
  TPoints = array[1..MaxPoints] of TPoint;

procedure OpenGraphics;
procedure CloseGraphics;
procedure DrawAxes(Left, Top, Right, Bottom: Integer);
procedure DrawCurve(var P: TPoints; Count: Integer; Color: Word);

implementation

var
  GraphDriver, GraphMode, ErrorCode: Integer;

procedure OpenGraphics;
begin
  GraphDriver := Detect;
  InitGraph(GraphDriver, GraphMode, 'C:\TP\BGI');
  ErrorCode := GraphResult;
  if ErrorCode <> grOk then
  begin
    Writeln('Graphics error: ', GraphErrorMsg(ErrorCode));
    Halt(1);
  end;
  SetBkColor(Black);
  ClearDevice;
end;

procedure CloseGraphics;
begin
  CloseGraph;
  RestoreCrtMode;
end;

procedure DrawAxes(Left, Top, Right, Bottom: Integer);
begin
  SetColor(AxisColor);
  SetLineStyle(SolidLn, 0, NormWidth);
  Line(Left, Bottom, Right, Bottom);
  Line(Left, Bottom, Left, Top);
  SetTextStyle(DefaultFont, HorizDir, 1);
  SetTextJustify(CenterText, TopText);
  OutTextXY((Left + Right) div 2, Bottom + 4, 'Time');
  SetTextStyle(DefaultFont, VertDir, 1);
  OutTextXY(Left - 12, (Top + Bottom) div 2, 'Value');
end;

procedure DrawCurve(var P: TPoints; Count: Integer; Color: Word);
var
  I: Integer;
begin
  SetColor(Color);
  MoveTo(P[1].X, P[1].Y);
  for I := 2 to Count do
    LineTo(P[I].X, P[I].Y);
  SetFillStyle(SolidFill, Color);
  for I := 1 to Count do
    FillEllipse(P[I].X, P[I].Y, 2, 2);
end;

end.

{ Graph unit identifiers: Arc Bar Bar3D Circle ClearDevice ClearViewPort
  CloseGraph DetectGraph DrawPoly Ellipse FillEllipse FillPoly FloodFill
  GetArcCoords GetAspectRatio GetBkColor GetColor GetDefaultPalette
  GetDriverName GetFillPattern GetFillSettings GetGraphMode GetImage
  GetLineSettings GetMaxColor GetMaxMode GetMaxX GetMaxY GetModeName
  GetModeRange GetPalette GetPaletteSize GetPixel GetTextSettings
  GetViewSettings GetX GetY GraphDefaults GraphErrorMsg GraphResult
  ImageSize InitGraph InstallUserDriver InstallUserFont Line LineRel LineTo
  MoveRel MoveTo OutText OutTextXY PieSlice PutImage PutPixel Rectangle
  RegisterBGIdriver RegisterBGIfont RestoreCrtMode Sector SetActivePage
  SetAllPalette SetAspectRatio SetBkColor SetColor SetFillPattern
  SetFillStyle SetGraphBufSize SetGraphMode SetLineStyle SetPalette
  SetRGBPalette SetTextJustify SetTextStyle SetUserCharSize SetViewPort
  SetVisualPage SetWriteMode TextHeight TextWidth }
