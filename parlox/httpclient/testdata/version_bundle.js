/* bundle */
__d("SomethingElse",[],(function(a,b,c,d,e,f){e.exports="1"}),null);
__d("KSVersion",[],(function(a,b,c,d,e,f){e.exports="9001234567"}),66);
__d("After",[],(function(a,b,c,d,e,f){e.exports={}}),null);
