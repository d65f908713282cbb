program Menu;

uses Crt, Dos;

const
  Items: array[1..4] of string[20] = ('Add files', 'Extract files', 'List archive', 'Quit');

var
  Choice, I: Integer;
  Key: Char;

procedure ShowMenu(Selected: Integer);
begin
  ClrScr;
  TextColor(Yellow);
  Writeln('  Archive menu');
  Writeln;
  for I := 1 to 4 do
  begin
    if I = Selected then TextBackground(Blue) else TextBackground(Black);
    TextColor(White);
    Writeln('  ', I, '. ', Items[I]);
  end;
  TextBackground(Black);
end;

begin
  Choice := 1;
  repeat
    ShowMenu(Choice);
    Key := ReadKey;
    if Key = #0 then
    begin
      Key := ReadKey;
      case Key of
        #72: if Choice > 1 then Dec(Choice);
        #80: if Choice < 4 then Inc(Choice);
      end;
    end
    else if Key in ['1'..'4'] then
      Choice := Ord(Key) - Ord('0');
  until (Key = #13) and (Choice = 4) or (Key = #27);
  ClrScr;
end.
