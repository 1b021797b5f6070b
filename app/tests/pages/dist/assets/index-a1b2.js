const app = document.getElementById("app");
const mark = document.createElement("img");
mark.src = "/assets/mark-3f9a.png";
mark.alt = "";
app.replaceChildren(mark, document.createTextNode("Tallowmarch … ready"));
